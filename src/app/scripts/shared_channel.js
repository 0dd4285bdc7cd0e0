// One QWebChannel client per page: a second real client would take the
// transport's onmessage and silently cut the first one off, so every
// `new QWebChannel(transport, cb)` shares the first client.
(function () {
  'use strict';
  var Real = window.QWebChannel;
  if (typeof Real !== 'function' || Real.__trellicastShared) return;
  var shared = null;
  var ready = null;
  var waiting = [];
  function SharedQWebChannel(transport, initCallback) {
    if (shared === null) {
      shared = new Real(transport, function (channel) {
        ready = channel;
        var callbacks = waiting;
        waiting = [];
        callbacks.forEach(function (cb) { cb(channel); });
      });
    }
    if (typeof initCallback === 'function') {
      if (ready !== null) initCallback(ready);
      else waiting.push(initCallback);
    }
    return shared;
  }
  SharedQWebChannel.__trellicastShared = true;
  window.QWebChannel = SharedQWebChannel;
})();
