"""Who may use the ingest: local tools and the publisher, never a web page.

A page whose name is rebound to 127.0.0.1 reaches the ingest with its own
name in Host; a page calling it from any origin sends an Origin header (a
plain POST, such as a keyframe request, needs no preflight and would be
carried out even though the page cannot read the answer). Nothing that
legitimately talks to the ingest sends an Origin, so any is refused.
"""

import ipaddress

from aiohttp import web

WILDCARDS = ("", "0.0.0.0", "::")


def allowed_hosts(listen_host, port):
    """The Host values this ingest answers to on port."""
    hosts = {"127.0.0.1", "localhost", "[::1]", bracketed(listen_host)}
    return {"%s:%d" % (h.lower(), port) for h in hosts}


def loopback_literal(host_header):
    """127.0.0.1 or [::1] with any port: no name a page could rebind, and what a
    local port forward in front of this ingest (the reliability tests) sends."""
    name, sep, port = host_header.rpartition(":")
    return bool(sep) and port.isdigit() and name in ("127.0.0.1", "[::1]")


def bracketed(host):
    return "[%s]" % host if ":" in host else host


def ip_literal_host(host_header, port):
    """Whether Host is an IP address (no name to rebind) with our port."""
    name, sep, got_port = host_header.rpartition(":")
    if not sep or got_port != str(port):
        return False
    if name.startswith("[") and name.endswith("]"):
        name = name[1:-1]
    elif ":" in name:
        return False
    try:
        ipaddress.ip_address(name)
    except ValueError:
        return False
    return True


class Access:
    """Filled in with the port once the server listens; until then it refuses."""

    def __init__(self, listen_host):
        self.listen_host = listen_host
        self.port = None
        self.hosts = set()

    def listening_on(self, port):
        self.port = port
        self.hosts = allowed_hosts(self.listen_host, port)

    def refusal(self, request):
        host = request.headers.get("Host", "").lower()
        host_ok = host in self.hosts or loopback_literal(host) or (
            # Listening on every address: any address literal may be what the
            # client dialled, while a name could still be a rebound one.
            self.listen_host in WILDCARDS and self.port is not None and ip_literal_host(host, self.port))
        if not host_ok:
            return "host not allowed"
        if "Origin" in request.headers:
            return "origin not allowed"
        return None

    @web.middleware
    async def middleware(self, request, handler):
        refused = self.refusal(request)
        if refused:
            return web.Response(status=403, text=refused + "\n", headers={"Cache-Control": "no-store"})
        return await handler(request)
