#!/usr/bin/python3
"""Who may use the local WHIP ingest: tools and the publisher under the
ingest's own host names, never a page (an Origin header) nor a name rebound to
127.0.0.1. A refused request must change nothing and leak no session id."""

import http.client
import json
import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
INGEST = os.path.join(ROOT, "tools/whip-ingest")
sys.path.insert(0, INGEST)
from ingest.access import Access  # noqa: E402


def start_ingest(*extra):
    # --answer: sessions without negotiation, enough for the HTTP side.
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(INGEST, "whip_ingest.py"), "--port", "0",
                             "--answer", "v=0", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                            env={**os.environ, "PYTHONUNBUFFERED": "1"})
    line = proc.stdout.readline()
    m = re.search(r"whip-ingest listening on http://([^/]+):(\d+)/whip", line)
    if not m:
        proc.kill()
        proc.wait()
        raise RuntimeError("the ingest did not start: %r" % line)
    return proc, m.group(1), int(m.group(2))


def stop_ingest(proc):
    proc.terminate()
    proc.wait(timeout=30)
    proc.stdout.close()


class RealIngest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc, _, cls.port = start_ingest()

    @classmethod
    def tearDownClass(cls):
        stop_ingest(cls.proc)

    def request(self, method, path, headers=None, body=None, connect="127.0.0.1"):
        """One raw request, so Host and Origin are exactly what a browser would send."""
        conn = http.client.HTTPConnection(connect, self.port, timeout=30)
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            headers = {"Host": "127.0.0.1:%d" % self.port, **(headers or {})}
            if body is not None:
                headers.setdefault("Content-Length", str(len(body)))
            for k, v in headers.items():
                conn.putheader(k, v)
            conn.endheaders(body.encode() if body is not None else None)
            r = conn.getresponse()
            return r.status, dict(r.getheaders()), r.read().decode()
        finally:
            conn.close()

    def post_offer(self, headers=None):
        return self.request("POST", "/whip", {"Content-Type": "application/sdp", **(headers or {})}, "v=0\r\n")

    def stats(self):
        status, _, body = self.request("GET", "/stats")
        self.assertEqual(status, 200)
        return json.loads(body)

    def test_host_must_name_this_ingest(self):
        p = self.port
        status, headers, _ = self.post_offer()
        self.assertEqual(status, 201)
        session = headers["Location"]
        cases = [
            ("127.0.0.1:%d" % p, True),
            ("localhost:%d" % p, True),
            ("LOCALHOST:%d" % p, True),
            ("[::1]:%d" % p, True),
            ("rebound.example:%d" % p, False),
            ("127.0.0.1", False),
            # A port forward in front of the ingest dials the loopback address on its own port.
            ("127.0.0.1:%d" % (p + 1), True),
            ("localhost:%d" % (p + 1), False),
            ("localhost.rebound.example:%d" % p, False),
            ("127.0.0.2:%d" % p, False),
            ("", False),
        ]
        for host, allowed in cases:
            with self.subTest(host=host):
                before = self.stats()
                status, _, body = self.request("GET", "/stats", {"Host": host})
                self.assertEqual(status, 200 if allowed else 403)
                if not allowed:
                    self.assertNotIn(session.rsplit("/", 1)[1], body)
                # A keyframe request the session cannot serve yet (no video): 409 once let in.
                status, _, _ = self.request("POST", session + "/keyframe?kind=pli", {"Host": host})
                self.assertEqual(status, 409 if allowed else 403)
                status, _, _ = self.post_offer({"Host": host})
                self.assertEqual(status, 201 if allowed else 403)
                if not allowed:
                    after = self.stats()
                    self.assertEqual(after["posts"], before["posts"])
                    self.assertEqual(len(after["sessions"]), len(before["sessions"]))
        # A refused DELETE leaves the session running; the tool's own ends it.
        self.assertEqual(self.request("DELETE", session, {"Host": "rebound.example:%d" % p})[0], 403)
        self.assertEqual(self.request("DELETE", session)[0], 200)

    def test_no_page_may_use_it(self):
        p = self.port
        status, headers, _ = self.post_offer()
        self.assertEqual(status, 201)
        session = headers["Location"]
        sid = session.rsplit("/", 1)[1]
        origins = ["http://evil.example", "null", "trellicast://localhost", "http://127.0.0.1:%d" % p,
                   "http://localhost:%d" % p]
        for origin in origins:
            with self.subTest(origin=origin):
                before = self.stats()
                for method, path, extra, body in [
                    ("GET", "/stats", {}, None),
                    ("POST", session + "/keyframe", {"Content-Type": "text/plain"}, ""),
                    ("DELETE", session, {}, None),
                    # A form-like post of an offer needs no preflight.
                    ("POST", "/whip", {"Content-Type": "text/plain"}, "v=0\r\n"),
                    ("POST", "/whip", {"Content-Type": "application/sdp"}, "v=0\r\n"),
                    ("OPTIONS", "/whip", {"Access-Control-Request-Method": "POST"}, None),
                ]:
                    status, headers, text = self.request(method, path, {"Origin": origin, **extra}, body)
                    self.assertEqual(status, 403, "%s %s" % (method, path))
                    self.assertNotIn(sid, text)
                    self.assertNotIn("Access-Control-Allow-Origin", headers)
                after = self.stats()
                self.assertEqual(after["posts"], before["posts"])
                self.assertEqual(after["deletes"], before["deletes"])
                mine = next(s for s in after["sessions"] if s["id"] == sid)
                self.assertFalse(mine["delete_received"])
        self.assertEqual(self.request("DELETE", session)[0], 200, "no origin: a tool or the publisher")


class ListenAddress(unittest.TestCase):
    def test_the_address_it_was_told_to_listen_on(self):
        # 127.0.0.2 is loopback on Linux; the usual names stay allowed beside it.
        proc, host, port = start_ingest("--host", "127.0.0.2")
        try:
            self.assertEqual(host, "127.0.0.2")
            for name, expected in [("127.0.0.2", 200), ("127.0.0.1", 200), ("localhost", 200),
                                   ("127.0.0.3", 403)]:
                with self.subTest(name=name):
                    conn = http.client.HTTPConnection("127.0.0.2", port, timeout=30)
                    conn.request("GET", "/stats", headers={"Host": "%s:%d" % (name, port)})
                    self.assertEqual(conn.getresponse().status, expected)
                    conn.close()
        finally:
            stop_ingest(proc)

    def test_every_address_allows_address_literals_only(self):
        class Request:
            def __init__(self, host):
                self.headers = {"Host": host}

        access = Access("0.0.0.0")
        access.listening_on(8889)
        cases = [("192.0.2.7:8889", True), ("[2001:db8::1]:8889", True), ("localhost:8889", True),
                 ("rebound.example:8889", False), ("192.0.2.7:8890", False), ("192.0.2.7", False),
                 ("2001:db8::1:8889", False)]
        for host, allowed in cases:
            with self.subTest(host=host):
                self.assertEqual(access.refusal(Request(host)) is None, allowed)


if __name__ == "__main__":
    unittest.main(verbosity=2)
