#!/usr/bin/python3
"""The quality benchmark matches a decoded picture with the source's by the
stamp read from it: the picture stamp_source --render draws for a stamp must
carry that stamp, be the same every time it is drawn, and differ for another
stamp (a scene that did not follow its stamp would compare wrong pictures).

Usage: scene_render_test.py --stamp-source PATH [unittest args]
"""

import os
import select
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/whip-ingest"))
from ingest import stamps  # noqa: E402

STAMP_SOURCE = None


def read_pgm(path):
    with open(path, "rb") as f:
        magic, size, _, data = f.read().split(b"\n", 3)
    w, h = map(int, size.split())
    return w, h, data


class SceneRender(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        r, w = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                                    pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            ready, _, _ = select.select([f], [], [], 10)
            cls.display = ":" + f.readline().strip() if ready else None

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait()

    def render(self, scene, *stamps_us):
        d = tempfile.mkdtemp()
        subprocess.run([STAMP_SOURCE, "--scene", scene, "--events", "1000", "--render", d]
                       + [str(s) for s in stamps_us], env=dict(os.environ, DISPLAY=self.display), check=True)
        return [read_pgm(os.path.join(d, "%d.pgm" % s)) for s in stamps_us]

    def test_pictures_follow_their_stamp(self):
        self.assertTrue(self.display, "Xvfb did not start")
        base = 5_123_456_789
        for scene in ("text", "motion"):
            with self.subTest(scene):
                a, again, later = self.render(scene, base, base, base + 250_000)
                w, h, data = a
                now = base + 10_000
                self.assertEqual(stamps.latency_us(data, w, w, h, now), 10_000)
                self.assertEqual(a, again)
                self.assertNotEqual(a[2][h // 16 * w:], later[2][h // 16 * w:])  # below the stamp rows


if __name__ == "__main__":
    argv = list(sys.argv)
    if len(argv) > 2 and argv[1] == "--stamp-source":
        STAMP_SOURCE = argv[2]
        del argv[1:3]
    if not STAMP_SOURCE:
        sys.exit("usage: scene_render_test.py --stamp-source PATH")
    unittest.main(argv=argv)
