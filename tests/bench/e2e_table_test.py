#!/usr/bin/python3
"""The end-to-end benchmark's tables from repeated runs: medians of counts
over an even number of runs are halves, and every table must still print
them (a count printed with an integer format once crashed --repeat 2)."""

import contextlib
import io
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../bench"))
import e2e  # noqa: E402


def run(kind, frames, stamps, lat):
    """One run_one() result, as the ingest and the publisher would report it."""
    r = dict(kind=kind, preset="p540", ok=True, exit=0, start=0.4, start_call=0.2, connected=0.6, stop=0.1,
             frames=frames, fps=59.5, keyframes=1, sent_fps=60.0, decode_errors=0, audio_frames=frames // 2,
             size="960x540", nacks=0, cpu_life=0.3, cpu_per_s=0.25, cpu_ms_frame=4.2, rss_mb=80.0,
             ingest_cpu=0.4, source_cpu=0.2, load=1.5, stamps=stamps, misreads=0)
    for name in ("lat", "complete", "hold", "own", "decode"):
        for stat, value in (("median", lat), ("p95", lat * 2), ("max", lat * 3)):
            r["%s_%s" % (name, stat)] = value
    return r


class MedianTables(unittest.TestCase):
    def test_even_runs_print_rounded_counts(self):
        by = {}
        for kind in ("ours", "ref"):
            row = e2e.median_row([run(kind, 100, 41, 20.0), run(kind, 103, 44, 30.0)])
            self.assertEqual(row["frames"], 101.5)
            self.assertEqual(row["runs"], 2)
            by[(kind, "p540")] = row
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            e2e.print_figures(["p540"], by)
            e2e.print_latency(["p540"], by)
        text = out.getvalue()
        ours = [line.split() for line in text.splitlines() if line.split()[:2] == ["p540", "ours"]]
        self.assertEqual(len(ours), 2, text)  # one row per table
        self.assertEqual(ours[0][4], "102", text)  # frames 101.5, rounded half to even
        self.assertEqual(ours[1][2:5], ["42", "0", "25.0"], text)  # stamps 42.5, misreads, latency median


if __name__ == "__main__":
    unittest.main()
