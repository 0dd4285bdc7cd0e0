"""Per-session counters, served by GET /stats."""

import os
import threading
import time

from . import avsync, stamps
from .dtls_wire import DtlsWire


class SessionStats:
    """Counters of one session. Written from the event loop and the decoder
    threads, read by GET /stats; guarded by one lock."""

    def __init__(self, session_id, keep_timestamps, read_stamps=False, keep_pictures=None, keep_every=20,
                 av_events_ms=None):
        self.lock = threading.Lock()
        self.id = session_id
        self.created = time.time()
        self.state = "new"
        self.delete_received = False
        self.answer_time = None
        self.connected_time = None
        self.dtls = DtlsWire()
        self.video_frames_decoded = 0
        self.width = 0
        self.height = 0
        self.keyframes = 0
        self.decode_errors = 0
        self.decode_errors_after_first_frame = 0
        self.audio_frames_decoded = 0
        self.audio_sample_rate = 0
        self.audio_channels = 0
        self.video_rtp_packets = 0
        self.audio_rtp_packets = 0
        self.rtp_bytes = 0
        self.rtp_dropped = 0
        self.nacks_sent = 0
        self.nacked_packets = 0
        self.nacked_distinct = 0
        self.rtx_received = 0
        self.originals_resent = 0
        self.nack_to_rtx = []  # ms, per retransmission that answered a NACK
        self.plis_sent = 0
        self.firs_sent = 0
        self.first_frame_time = None
        self.last_frame_time = None
        self.video_codec = None
        self.keep_timestamps = keep_timestamps
        self.frame_arrivals = []  # [rtp time in seconds, wall-clock arrival]
        self.sizes = []  # [wall-clock time, width, height, keyframe] per change of the picture size
        self.read_stamps = read_stamps
        self.stamp_misreads = 0
        self.first_decoded_us = None
        # Per read stamp, in ms: stamp to decoded, stamp to complete frame
        # (last packet in), and the ingest's own steps.
        self.stamp_latency = []
        self.stamp_times = []  # with keep_timestamps: [wall-clock decode time, latency ms]
        self.stamp_complete = []
        self.jitter_hold = []
        self.ingest_own = []
        self.decode_time = []
        self.last_stamp_us = None
        self.repeated_stamps = 0
        # Luma of every keep_every-th picture with a new stamp, as DIR/STAMP.pgm.
        self.keep_pictures = keep_pictures
        self.keep_every = keep_every
        self.pictures_kept = 0
        self.luma_range = None
        self.sync = avsync.SyncTracker(av_events_ms / 1000.0) if av_events_ms else None

    def video_frame(self, frame):
        now = time.time()
        with self.lock:
            self.video_frames_decoded += 1
            if (frame.width, frame.height) != (self.width, self.height):
                self.sizes.append([now, frame.width, frame.height, bool(frame.key_frame)])
            self.width, self.height = frame.width, frame.height
            if frame.key_frame:
                self.keyframes += 1
            if self.first_frame_time is None:
                self.first_frame_time = now
            self.last_frame_time = now
            if self.keep_timestamps:
                pts = float(frame.pts * frame.time_base) if frame.pts is not None else None
                self.frame_arrivals.append([pts, now])

    def stamp_frame(self, frame, decoded_us, decode_start_us, times, rtp=None):
        """Reads the time stamp drawn on a decoded picture (decoder thread).
        times: (last packet arrival, release by the jitter buffer) in us, either
        may be None; rtp: the picture's RTP timestamp (for the sync events)."""
        latency = None
        lit = False
        plane = None
        if frame.format.name in _PLANAR_8BIT_LUMA:
            plane = frame.planes[0]
            view = memoryview(plane)
            latency = stamps.latency_us(view, plane.line_size, frame.width, frame.height, decoded_us)
            lit = stamps.flash_lit(view, plane.line_size, frame.width, frame.height)
        complete_us, released_us = times
        stamp_us = decoded_us - latency if latency is not None else None
        if self.sync is not None and rtp is not None:
            self.sync.video_picture(rtp, lit, stamp_us)
        with self.lock:
            if self.first_decoded_us is None:
                self.first_decoded_us = decoded_us
            if decoded_us - self.first_decoded_us < STAMP_SETTLE_US:
                return  # pictures held back while the connection came up
            if latency is None:
                self.stamp_misreads += 1
                return
            # A picture showing no newer stamp than the last one shows nothing
            # newer at all (a still scene redraws only on change): its age is
            # not latency.
            if self.last_stamp_us is not None and abs(stamp_us - self.last_stamp_us) < 100:
                self.repeated_stamps += 1
                return
            self.last_stamp_us = stamp_us
            keep = (self.keep_pictures is not None and len(self.stamp_latency) % self.keep_every == 0
                    and self.pictures_kept < MAX_PICTURES_KEPT)
            if keep:
                self.pictures_kept += 1
                # libavcodec names full-range pictures (as signalled in the stream) yuvj*.
                self.luma_range = "full" if frame.format.name.startswith("yuvj") else "limited"
            self.stamp_latency.append(latency / 1000.0)
            if self.keep_timestamps:
                self.stamp_times.append([time.time(), latency / 1000.0])
            if complete_us is not None:
                self.stamp_complete.append((complete_us - stamp_us) / 1000.0)
                self.ingest_own.append((decoded_us - complete_us) / 1000.0)
                if released_us is not None:
                    self.jitter_hold.append((released_us - complete_us) / 1000.0)
            self.decode_time.append((decoded_us - decode_start_us) / 1000.0)
        if keep:
            _write_luma(os.path.join(self.keep_pictures, "%d.pgm" % stamp_us), plane, frame.width, frame.height)

    def audio_frame(self, frame):
        with self.lock:
            self.audio_frames_decoded += 1
            self.audio_sample_rate = frame.sample_rate
            self.audio_channels = len(frame.layout.channels)

    def add(self, **counts):
        with self.lock:
            for name, n in counts.items():
                setattr(self, name, getattr(self, name) + n)

    def to_json(self):
        with self.lock:
            out = {
                "id": self.id,
                "created": self.created,
                "state": self.state,
                "delete_received": self.delete_received,
                "answer_time": self.answer_time,
                "connected_time": self.connected_time,
                "dtls": self.dtls.to_json(),
                "video_codec": self.video_codec,
                "video_frames_decoded": self.video_frames_decoded,
                "width": self.width,
                "height": self.height,
                "keyframes": self.keyframes,
                "decode_errors": self.decode_errors,
                "decode_errors_after_first_frame": self.decode_errors_after_first_frame,
                "audio_frames_decoded": self.audio_frames_decoded,
                "audio_sample_rate": self.audio_sample_rate,
                "audio_channels": self.audio_channels,
                "rtp_packets": self.video_rtp_packets + self.audio_rtp_packets,
                "video_rtp_packets": self.video_rtp_packets,
                "audio_rtp_packets": self.audio_rtp_packets,
                "rtp_bytes": self.rtp_bytes,
                "rtp_dropped": self.rtp_dropped,
                "nacks_sent": self.nacks_sent,
                "nacked_packets": self.nacked_packets,
                "nacked_distinct": self.nacked_distinct,
                "rtx_received": self.rtx_received,
                "originals_resent": self.originals_resent,
                "nack_to_rtx_ms": _summary(self.nack_to_rtx),
                "plis_sent": self.plis_sent,
                "firs_sent": self.firs_sent,
                "first_frame_time": self.first_frame_time,
                "last_frame_time": self.last_frame_time,
                "sizes": [list(c) for c in self.sizes],
            }
            if self.keep_timestamps:
                out["frame_arrivals"] = list(self.frame_arrivals)
            if self.read_stamps:
                out["stamp_count"] = len(self.stamp_latency)
                out["stamp_misreads"] = self.stamp_misreads
                out["latency_ms"] = _summary(self.stamp_latency)
                if self.keep_timestamps:
                    out["stamp_times"] = list(self.stamp_times)
                out["latency_complete_ms"] = _summary(self.stamp_complete)
                out["jitter_hold_ms"] = _summary(self.jitter_hold)
                out["ingest_own_ms"] = _summary(self.ingest_own)
                out["decode_ms"] = _summary(self.decode_time)
                out["repeated_stamps"] = self.repeated_stamps
                out["pictures_kept"] = self.pictures_kept
                out["luma_range"] = self.luma_range
        if self.sync is not None:
            skews, (video_events, audio_events) = self.sync.skews_ms()
            out["av_video_events"] = video_events
            out["av_audio_events"] = audio_events
            out["av_skew_ms"] = _summary(skews)
            out["av_skews"] = skews
        return out


# Stamps of the first second of pictures are left out: a publisher holds what
# it captured until the connection is up, which is start-up, not latency.
STAMP_SETTLE_US = 1_000_000
MAX_PICTURES_KEPT = 60
# Formats whose first plane is 8-bit luma, one byte a pixel.
_PLANAR_8BIT_LUMA = {"yuv420p", "yuvj420p", "yuv422p", "yuvj422p", "yuv444p", "yuvj444p", "nv12"}


def _summary(values):
    ordered = sorted(values)
    if not ordered:
        return {"median": None, "p95": None, "max": None}
    return {"median": stamps.percentile(ordered, 50), "p95": stamps.percentile(ordered, 95), "max": ordered[-1]}



def _write_luma(path, plane, width, height):
    data = memoryview(plane)
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (width, height))
        for y in range(height):
            f.write(data[y * plane.line_size:y * plane.line_size + width])
