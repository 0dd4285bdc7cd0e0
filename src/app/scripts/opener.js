// Links meant for the browser (target "_blank", or Ctrl/Shift held) with an
// http:, https:, mailto: or tel: address open in the user's default handler;
// the window itself never navigates away.
(function () {
  'use strict';
  var SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  var bridge = null;
  var queued = [];
  var seq = 0;

  function send(url) {
    if (bridge !== null) {
      bridge.invoke('__shell:opener:' + (++seq), 'opener:open_url', JSON.stringify({ url: url }));
      return;
    }
    queued.push(url);
    if (queued.length > 1) return;
    new QWebChannel(qt.webChannelTransport, function (channel) {
      bridge = channel.objects.bridge;
      queued.splice(0).forEach(send);
    });
  }

  function nearestLink(event) {
    var path = event.composedPath ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) {
      var node = path[i];
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
    }
    return null;
  }

  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    var link = nearestLink(event);
    if (link === null || !link.getAttribute('href')) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    var url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (e) {
      return;
    }
    if (SCHEMES.indexOf(url.protocol) < 0) return;
    event.preventDefault();
    send(url.href);
  });
})();
