#!/usr/bin/python3
"""The sync benchmark's arithmetic: events placed on the sender's clock
through each stream's sender reports must give the skew the sender made, also
across an RTP wrap and with reports of another time; a flash seen a frame
late is moved back by what its stamp says."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tools/whip-ingest"))
from ingest import avsync  # noqa: E402

NTP = avsync.NTP_ONE


def report(sender_s, rtp_at_sender_s, clock, base):
    """A sender report taken at sender_s for a stream whose RTP clock reads
    base at sender time 0."""
    return (int(sender_s * NTP), (base + round(rtp_at_sender_s * clock)) % avsync.RTP_WRAP)


class SkewFromSenderReports(unittest.TestCase):
    def test_skews(self):
        # (name, video RTP base, audio RTP base, audio late by ms, report times s)
        cases = [
            ("plain", 1000, 5000, 0.0, (10.0,)),
            ("audio late", 123456, 999, 35.0, (10.0,)),
            ("audio early", 0, 0, -12.5, (10.0,)),
            ("video RTP wraps", avsync.RTP_WRAP - 90000 * 5, 77, 8.0, (10.0,)),
            ("audio RTP wraps", 5, avsync.RTP_WRAP - 48000 * 5, -3.0, (10.0,)),
            ("nearest of several reports", 42, 4242, 20.0, (1.0, 9.0, 30.0)),
        ]
        for name, vbase, abase, late_ms, times in cases:
            with self.subTest(name):
                vreports = [report(1000 + t, t, 90000, vbase) for t in times]
                areports = [report(1000 + t, t, 48000, abase) for t in times]
                events = [8.0, 9.0, 10.0, 11.0]
                vrtp = [(vbase + round(e * 90000)) % avsync.RTP_WRAP for e in events]
                artp = [(abase + round((e + late_ms / 1000) * 48000)) % avsync.RTP_WRAP for e in events]
                v = [avsync.sender_time(r, 90000, vreports) for r in vrtp]
                a = [avsync.sender_time(r, 48000, areports) for r in artp]
                skews = avsync.pair_skews(v, a, 0.5)
                self.assertEqual(len(skews), len(events))
                for s in skews:
                    self.assertAlmostEqual(s, late_ms, delta=0.05)

    def test_no_report_no_time(self):
        self.assertIsNone(avsync.sender_time(1234, 90000, []))

    def test_unpaired_events_are_left_out(self):
        self.assertEqual(avsync.pair_skews([1.0, 2.0, 3.0], [1.010, 3.9], 0.5), [10.000000000000009])


class FlashStart(unittest.TestCase):
    def test_flash_moved_back_by_its_stamp(self):
        t = avsync.SyncTracker(1.0)
        # Dark picture, then the flash in a picture grabbed 12 ms after the event
        # (its stamp says so), then it stays lit: one event, 12 ms before that picture.
        t.video_picture(90000 * 10, False, 9_990_000)
        t.video_picture(90000 * 20, True, 10_012_000)
        t.video_picture(90000 * 20 + 1500, True, 10_028_000)
        self.assertEqual(t.video_events, [90000 * 20 - 1080])

    def test_flash_whose_start_was_missed_is_ignored(self):
        t = avsync.SyncTracker(1.0)
        t.video_picture(5000, True, 10_300_000)
        self.assertEqual(t.video_events, [])

    def test_burst_counted_once(self):
        t = avsync.SyncTracker(1.0)
        t.audio_frame(48000, 48000, 100)
        t.audio_frame(48960, 48000, 0)  # the same burst, next frame
        t.audio_frame(48000 * 2, 48000, 7)
        self.assertEqual(t.audio_events, [(48100, 48000), (96007, 48000)])


if __name__ == "__main__":
    unittest.main()
