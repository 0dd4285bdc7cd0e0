"""The receivers' decoder threads: ours count decode failures, read the
latency stamps and tap the encoded video for the recorder."""

import asyncio
import fractions
import logging

import av
from aiortc.codecs import get_decoder
from aiortc.codecs.h264 import H264Decoder

from . import stamps

log = logging.getLogger("whip-ingest")

VIDEO_TIME_BASE = fractions.Fraction(1, 90000)

# Each receiver decodes on its own thread; ours finds its session through
# the track queue it feeds.
_sessions_by_queue = {}


def register(track, session):
    _sessions_by_queue[id(track._queue)] = session


def forget(track):
    _sessions_by_queue.pop(id(track._queue), None)


def decoder_worker(loop, input_q, output_q):
    decoder = None
    codec_name = None
    session = _sessions_by_queue.get(id(output_q))
    while True:
        task = input_q.get()
        if task is None:
            asyncio.run_coroutine_threadsafe(output_q.put(None), loop)
            break
        codec, encoded_frame = task
        if session is None:
            session = _sessions_by_queue.get(id(output_q))
        if codec.name != codec_name:
            decoder = get_decoder(codec)
            codec_name = codec.name
        if isinstance(decoder, H264Decoder):
            packet = av.Packet(encoded_frame.data)
            packet.pts = encoded_frame.timestamp
            packet.time_base = VIDEO_TIME_BASE
            decode_start = stamps.now_us()
            try:
                frames = decoder.codec.decode(packet)
            except av.AVError as exc:
                log.warning("H.264 decode failed: %s", exc)
                frames = []
                if session is not None:
                    # Errors before the first picture are the normal start of a
                    # stream whose first keyframe went out before the transport
                    # was up; counted apart from those of a running picture.
                    if session.stats.video_frames_decoded:
                        session.stats.add(decode_errors=1, decode_errors_after_first_frame=1)
                    else:
                        session.stats.add(decode_errors=1)
            decoded = stamps.now_us()
            if session is not None and session.stats.read_stamps:
                for frame in frames:
                    session.stats.stamp_frame(frame, decoded, decode_start, session.frame_times(frame.pts))
            if session is not None and session.recorder is not None:
                size = (frames[0].width, frames[0].height) if frames else None
                session.recorder.write_video(encoded_frame.data, encoded_frame.timestamp, size)
        else:
            frames = decoder.decode(encoded_frame)
        for frame in frames:
            asyncio.run_coroutine_threadsafe(output_q.put(frame), loop)

