"""Recording of what arrived, without re-encoding the video."""

import logging
import threading

import av

from .decoding import VIDEO_TIME_BASE

log = logging.getLogger("whip-ingest")


class Recorder:
    """Writes what arrived to a file: the H.264 stream as received (no
    re-encoding, so recording costs next to nothing) and the decoded audio
    as AAC. Matroska (.mkv) is the safest choice; .ts and .mp4 work too."""

    def __init__(self, path, with_audio):
        self.path = path
        self.with_audio = with_audio
        self.lock = threading.Lock()
        self.container = av.open(path, mode="w")
        self.video = None
        self.audio = None
        self.audio_resampler = None
        self.closed = False

    def _open_streams(self, width, height):
        # Every stream must exist before the first packet is written; the
        # picture size is known once the first keyframe has decoded.
        self.video = self.container.add_stream("h264", rate=60)
        self.video.width, self.video.height = width, height
        self.video.pix_fmt = "yuv420p"
        self.video.time_base = VIDEO_TIME_BASE
        if self.with_audio:
            self.audio = self.container.add_stream("aac", rate=48000)
            self.audio.layout = "stereo"
            self.audio_resampler = av.AudioResampler(format="fltp", layout="stereo", rate=48000)

    def write_video(self, data, pts, size):
        """One received access unit in Annex B form; pts in 90 kHz units."""
        with self.lock:
            if self.closed or (self.video is None and size is None):
                return
            if self.video is None:
                self._open_streams(*size)
            packet = av.Packet(data)
            packet.stream = self.video
            packet.pts = packet.dts = pts
            packet.time_base = VIDEO_TIME_BASE
            try:
                self.container.mux(packet)
            except (av.AVError, ValueError) as exc:
                log.warning("recording: video packet dropped: %s", exc)

    def write_audio(self, frame):
        with self.lock:
            if self.closed or self.audio is None:
                return  # the file starts with the picture
            try:
                for out in self.audio_resampler.resample(frame):
                    out.pts = None
                    for packet in self.audio.encode(out):
                        self.container.mux(packet)
            except (av.AVError, ValueError) as exc:
                log.warning("recording: audio frame dropped: %s", exc)

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
            try:
                if self.audio is not None:
                    for packet in self.audio.encode(None):
                        self.container.mux(packet)
                self.container.close()
                if self.video is None:
                    log.warning("recording: no video arrived; %s is empty", self.path)
                    return
                log.info("recording written to %s", self.path)
            except (av.AVError, ValueError) as exc:
                log.warning("recording: closing %s failed: %s", self.path, exc)

