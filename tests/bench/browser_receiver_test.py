#!/usr/bin/python3
"""The browser receiver (bench/browser_receiver.mjs) with Debian's Chromium:
its answer to a publisher's offer must carry a 127.0.0.1 host candidate (the
browser offered none before it was allowed to enumerate interfaces), nothing
off loopback, and Opus with stereo=1; DELETE ends the session once. Skips
where Chromium or playwright-core is missing."""

import json
import os
import re
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
SKIP = 77

# A publisher's offer, as webrtcbin writes it, with one loopback candidate and
# one that must never be used.
OFFER = "\r\n".join([
    "v=0", "o=- 5543450324389902015 0 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=ice-options:trickle",
    "a=group:BUNDLE video0 audio1",
    "m=video 9 UDP/TLS/RTP/SAVPF 96", "c=IN IP4 0.0.0.0", "a=setup:actpass",
    "a=ice-ufrag:1j7Y6HZsUxOSGF5aJlgE3Q5amEw1ZOK7", "a=ice-pwd:QunIiNh9FaRZaFjOfPYhIh601Mfgs1Fi",
    "a=rtcp-mux", "a=rtcp-rsize", "a=sendonly", "a=rtpmap:96 H264/90000", "a=rtcp-fb:96 nack pli",
    "a=rtcp-fb:96 ccm fir",
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e01f;level-asymmetry-allowed=1",
    "a=ssrc:2310425663 cname:pub", "a=mid:video0",
    "a=fingerprint:sha-256 7E:D1:51:87:89:AA:EF:FC:BD:20:16:23:BD:DB:A2:49:AA:7B:2F:98:52:57:78:BF:D4:ED:68:87:EE:AB:83:35",
    "a=candidate:1 1 UDP 2015363327 127.0.0.1 9 typ host",
    "a=candidate:2 1 UDP 2015363327 192.0.2.77 9 typ host",
    "m=audio 0 UDP/TLS/RTP/SAVPF 111", "c=IN IP4 0.0.0.0", "a=setup:actpass",
    "a=ice-ufrag:1j7Y6HZsUxOSGF5aJlgE3Q5amEw1ZOK7", "a=ice-pwd:QunIiNh9FaRZaFjOfPYhIh601Mfgs1Fi",
    "a=bundle-only", "a=rtcp-mux", "a=rtcp-rsize", "a=sendonly", "a=rtpmap:111 OPUS/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1", "a=ssrc:127015565 cname:pub", "a=mid:audio1",
    "a=fingerprint:sha-256 7E:D1:51:87:89:AA:EF:FC:BD:20:16:23:BD:DB:A2:49:AA:7B:2F:98:52:57:78:BF:D4:ED:68:87:EE:AB:83:35",
    "",
])


def request(method, url, body=None):
    req = urllib.request.Request(url, data=body.encode() if body else None, method=method,
                                 headers={"Content-Type": "application/sdp"} if body else {})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read().decode()


class BrowserReceiver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(["node", os.path.join(ROOT, "bench/browser_receiver.mjs")],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = cls.proc.stdout.readline()
        m = re.search(r"whip-ingest listening on (http://127\.0\.0\.1:\d+)/whip", line)
        if not m:
            cls.proc.kill()
            raise RuntimeError("the receiver did not start: %r" % line)
        cls.base = m.group(1)

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(timeout=30)

    def test_answers_on_loopback_with_stereo_and_deletes_once(self):
        status, headers, answer = request("POST", self.base + "/whip", OFFER)
        self.assertEqual(status, 201, answer)
        location = headers["Location"]
        candidates = [l for l in answer.split("\r\n") if l.startswith("a=candidate:")]
        self.assertTrue(any(re.search(r" udp \d+ 127\.0\.0\.1 \d+ typ host", c, re.I) for c in candidates), answer)
        self.assertTrue(all(re.search(r" udp \d+ 127\.\d+\.\d+\.\d+ ", c, re.I) for c in candidates), answer)
        self.assertNotIn("a=end-of-candidates", answer)
        opus_pt = re.search(r"a=rtpmap:(\d+) opus/48000", answer, re.I).group(1)
        fmtp = re.search(r"a=fmtp:%s (.*)" % opus_pt, answer).group(1)
        self.assertIn("stereo=1", fmtp.split(";"))

        stats = json.loads(request("GET", self.base + "/stats")[2])["sessions"]
        self.assertEqual([s["id"] for s in stats], [location.rsplit("/", 1)[1]])
        # The congestion benchmark reads the ingest's per-frame shapes.
        self.assertEqual((stats[0]["frame_arrivals"], stats[0]["stamp_times"]), ([], []))
        self.assertEqual(request("GET", self.base + location + "/frames")[:1], (200,))
        self.assertEqual(request("DELETE", self.base + location)[0], 200)
        self.assertEqual(request("DELETE", self.base + location)[0], 404)
        self.assertTrue(json.loads(request("GET", self.base + "/stats")[2])["sessions"][0]["delete_received"])

    def test_refuses_what_is_not_an_offer(self):
        self.assertEqual(request("POST", self.base + "/whip", "hello")[0], 400)


if __name__ == "__main__":
    if not os.path.exists("/usr/bin/chromium") or not os.path.isdir(
            os.path.join(ROOT, "tests/e2e/node_modules/playwright-core")):
        print("skipped: needs /usr/bin/chromium and playwright-core in tests/e2e/node_modules")
        sys.exit(SKIP)
    unittest.main()
