#!/usr/bin/python3
"""The congestion benchmark's figures: freezes from the receiver's frame
times (the edges of the window count: a picture that stops for good is a
freeze), when the sender's target has settled under a cap (a pass through
the band is not settling) and when it has climbed back after the cap."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench"))
import congestion  # noqa: E402


def frames(start, end, fps=60.0):
    n = int(round((end - start) * fps))
    return [[None, start + i / fps] for i in range(n)]


def series(values):
    """Targets per second, the first sample at 1 s (it covers 0-1 s)."""
    return [(i + 1.0, v, None) for i, v in enumerate(values)]


class ReceiverFigures(unittest.TestCase):
    def test_freezes(self):
        w0, seconds = 1000.0, 20.0
        # (name, frame times, freezes, fps roughly)
        cases = [
            ("steady", frames(w0, w0 + 20), 0, 60.0),
            ("one 300 ms gap", frames(w0, w0 + 10) + frames(w0 + 10.3, w0 + 20), 1, 58.8),
            ("a gap before 5 s does not count", frames(w0, w0 + 3) + frames(w0 + 4, w0 + 20), 0, 60.0),
            ("a 137 ms gap is no freeze", frames(w0, w0 + 10) + frames(w0 + 10.12, w0 + 20), 0, 59.5),
            ("stops at 12 s for good", frames(w0, w0 + 12), 1, 28.0),
            ("nothing after 5 s", frames(w0, w0 + 4), 1, 0.0),
        ]
        for name, arrivals, freezes, fps in cases:
            with self.subTest(name):
                got = congestion.receiver_figures({"frame_arrivals": arrivals}, w0, seconds)
                self.assertEqual(got["freezes"], freezes)
                self.assertAlmostEqual(got["fps"], fps, delta=0.5)

    def test_latency_counts_after_settling(self):
        w0 = 1000.0
        stamps = [[w0 + 1, 900.0], [w0 + 2, 900.0]] + [[w0 + 6 + i / 10, 40.0 + i] for i in range(20)]
        got = congestion.receiver_figures({"stamp_times": stamps}, w0, 20.0)
        self.assertAlmostEqual(got["lat_median"], 49.5)
        self.assertEqual(got["lat_p95"], 58.0)


class SenderTarget(unittest.TestCase):
    def test_converge(self):
        cap = 3000
        # (name, targets per second, cap from, cap until, seconds to settle or None)
        cases = [
            ("settles at 4 s", [8000, 6000, 4000, 2500, 2600, 2700, 2700, 2700], 0, 8, 3.0),
            ("passes through, then stays above", [8000, 2800, 3500, 3600, 3600, 3600], 0, 6, None),
            ("drops too far", [8000, 1000, 1000, 1000, 1000], 0, 5, None),
            ("fixed at the preset", [8000] * 10, 0, 10, None),
            ("settled when the cap ends", [8000] * 10 + [5000, 2500, 2400], 10, 13, 1.0),
        ]
        for name, values, onset, end, expected in cases:
            with self.subTest(name):
                got = congestion.converge_time(series(values), onset, end, cap)
                if expected is None:
                    self.assertIsNone(got)
                else:
                    self.assertAlmostEqual(got, expected)

    def test_recover(self):
        preset = 8000
        # (name, targets, cap from, cap lifted at, expected)
        cases = [
            ("back 3 s after", [8000] * 10 + [2000] * 20 + [4000, 6000, 7500, 8000], 10, 30, 2.0),
            ("never back", [8000] * 10 + [2000] * 30, 10, 30, None),
            ("never lowered", [8000] * 40, 10, 30, "kept"),
        ]
        for name, values, onset, lift, expected in cases:
            with self.subTest(name):
                self.assertEqual(congestion.recover_time(series(values), onset, lift, preset), expected)

    def test_target_from_stats_lines(self):
        lines = [
            (10.5, "... [Trellicast] stats: video 60 fps (0 key, 366 kB/s, max-frame 9 kB) | audio ... | target 2900 kbps"),
            (11.5, "... [Trellicast] stats: video 60 fps (0 key, 900 kB/s, max-frame 9 kB) | audio 50 pkts/s"),
            (12.0, "... something else"),
        ]
        got = congestion.parse_sender(lines, 10.0, 8000)
        self.assertEqual([(t, v) for t, v, _ in got], [(0.5, 2900), (1.5, 8000)])
        self.assertAlmostEqual(got[0][2], 366 * 8.192)


if __name__ == "__main__":
    unittest.main()
