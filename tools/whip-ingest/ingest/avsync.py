"""Audio/video sync from events seen in both streams (bench/stamp_source
--events: a flash in the second block row and a tone burst at the same
instant), placed on the sender's clock by each stream's RTCP sender reports
(NTP time <-> RTP timestamp), as any receiver lines the two up.

Pure: fed by the decoder threads and the RTCP handler through SyncTracker.
"""

import threading

NTP_ONE = 1 << 32
RTP_WRAP = 1 << 32
VIDEO_CLOCK = 90000
# A new event needs this long without one before it, in seconds.
QUIET_S = 0.3
# Onset: a sample past this share of full scale.
ONSET_LEVEL = 0.1


def rtp_delta(a, b):
    """a - b for 32-bit RTP timestamps, across a wrap."""
    d = (a - b) % RTP_WRAP
    return d - RTP_WRAP if d >= RTP_WRAP // 2 else d


def sender_time(rtp, clock, reports):
    """Seconds on the sender's NTP clock of an RTP timestamp, from the sender
    report nearest to it; reports: [(ntp 64-bit, rtp)]. None without one."""
    if not reports:
        return None
    ntp, at = min(reports, key=lambda r: abs(rtp_delta(rtp, r[1])))
    return ntp / NTP_ONE + rtp_delta(rtp, at) / clock


def pair_skews(video_s, audio_s, max_gap_s):
    """Audio minus video in ms for each video event with an audio event
    within max_gap_s of it (positive: the sound is late)."""
    out = []
    for v in video_s:
        near = min(audio_s, key=lambda a: abs(a - v), default=None)
        if near is not None and abs(near - v) <= max_gap_s:
            out.append((near - v) * 1000.0)
    return out


class SyncTracker:
    """Events and sender reports of one session."""

    def __init__(self, period_s):
        self.lock = threading.Lock()
        self.period_s = period_s
        self.reports = {"video": [], "audio": []}
        self.video_events = []  # RTP timestamps (90 kHz) of the flash's start
        self.audio_events = []  # [RTP timestamp, clock] of the burst's start
        self._lit = False
        self._last_video = None
        self._last_audio = None

    def sender_report(self, kind, ntp, rtp):
        with self.lock:
            self.reports[kind].append((ntp, rtp))
            del self.reports[kind][:-64]

    def video_picture(self, rtp, lit, stamp_us):
        """A decoded picture: its RTP timestamp, whether the flash shows, and
        the stamp drawn with it. The flash began at the period's start, up to a
        frame before the grab; the stamp says how long before."""
        with self.lock:
            was, self._lit = self._lit, lit
            if not lit or was:
                return
            period_us = int(self.period_s * 1e6)
            since_us = stamp_us % period_us if stamp_us is not None else 0
            if since_us > 200000:
                return  # a flash whose start we did not see
            start = (rtp - since_us * VIDEO_CLOCK // 1000000) % RTP_WRAP
            if self._last_video is None or abs(rtp_delta(start, self._last_video)) > QUIET_S * VIDEO_CLOCK:
                self.video_events.append(start)
                self._last_video = start

    def audio_frame(self, rtp, clock, onset):
        """A decoded audio frame: RTP timestamp of its first sample and the
        sample (per channel) where the level first passes the onset level, or
        None."""
        with self.lock:
            if onset is None:
                return
            at = (rtp + onset) % RTP_WRAP
            if self._last_audio is None or abs(rtp_delta(at, self._last_audio)) > QUIET_S * clock:
                self.audio_events.append((at, clock))
            self._last_audio = at

    def skews_ms(self):
        with self.lock:
            v = [sender_time(r, VIDEO_CLOCK, self.reports["video"]) for r in self.video_events]
            a = [sender_time(r, c, self.reports["audio"]) for r, c in self.audio_events]
            counts = (len(self.video_events), len(self.audio_events))
        v = [t for t in v if t is not None]
        a = [t for t in a if t is not None]
        return pair_skews(v, a, self.period_s / 2), counts
