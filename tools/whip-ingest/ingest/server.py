#!/usr/bin/python3
"""A local WHIP ingest: an independent WebRTC peer that accepts a published
stream, decodes it and reports what arrived.

It answers WHIP (RFC 9725) offers on POST, ends sessions on DELETE of the
resource it handed out, and serves per-session statistics as JSON on
GET /stats. Fault modes make it misbehave on purpose for tests.

Run it with Debian's interpreter (/usr/bin/python3), which sees the
python3-aiortc, python3-aiohttp and python3-av packages.
"""

import argparse
import asyncio
import fractions
import logging
import os
import random
import signal
import struct
import sys
import threading
import time
import uuid

try:
    import aioice.ice
    import av
    from aiohttp import web
    from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
    from aiortc import rtcrtpreceiver
    from aiortc.codecs import get_decoder
    from aiortc.codecs.h264 import H264Decoder
    from aiortc.mediastreams import MediaStreamError
    from aiortc.rtcrtpparameters import RTCRtpCodecParameters
    from aiortc import rtp as aiortc_rtp
    from aiortc.rtp import RtcpPsfbPacket, RtcpRrPacket
except ImportError as exc:  # pragma: no cover - depends on the machine
    sys.stderr.write(
        "whip-ingest: %s\nInstall python3-aiortc, python3-aiohttp and python3-av and run with "
        "/usr/bin/python3.\n" % exc
    )
    sys.exit(2)

import stamps  # noqa: E402 - next to this file

log = logging.getLogger("whip-ingest")

RTCP_PSFB_FIR = 4
VIDEO_TIME_BASE = fractions.Fraction(1, 90000)
AUDIO_TIME_BASE = fractions.Fraction(1, 48000)


# --- loopback ICE -----------------------------------------------------------
# aioice leaves 127.0.0.1 out of its host candidates. A publisher on the same
# machine has no other address in common with us (e.g. in a container without
# a network), so put loopback first.
_original_get_host_addresses = aioice.ice.get_host_addresses


def _host_addresses_with_loopback(use_ipv4, use_ipv6):
    addresses = _original_get_host_addresses(use_ipv4, use_ipv6)
    if use_ipv4 and "127.0.0.1" not in addresses:
        addresses.insert(0, "127.0.0.1")
    return addresses


# --- header extensions -------------------------------------------------------
# aiortc raises on a header extension whose length it does not expect, and the
# exception ends the whole transport. Ignore the extensions of such a packet
# and keep the packet.
_original_extensions_get = aiortc_rtp.HeaderExtensionsMap.get


def _tolerant_extensions_get(self, extension_profile, extension_value):
    try:
        return _original_extensions_get(self, extension_profile, extension_value)
    except (struct.error, ValueError, UnicodeDecodeError) as exc:
        log.debug("ignoring malformed RTP header extension: %s", exc)
        return aiortc_rtp.HeaderExtensions()


aiortc_rtp.HeaderExtensionsMap.get = _tolerant_extensions_get


# --- per-session statistics ---------------------------------------------------
class SessionStats:
    """Counters of one session. Written from the event loop and the decoder
    threads, read by GET /stats; guarded by one lock."""

    def __init__(self, session_id, keep_timestamps, read_stamps=False):
        self.lock = threading.Lock()
        self.id = session_id
        self.created = time.time()
        self.state = "new"
        self.delete_received = False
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
        self.plis_sent = 0
        self.firs_sent = 0
        self.first_frame_time = None
        self.last_frame_time = None
        self.video_codec = None
        self.keep_timestamps = keep_timestamps
        self.frame_arrivals = []  # [rtp time in seconds, wall-clock arrival]
        self.read_stamps = read_stamps
        self.stamp_misreads = 0
        self.first_decoded_us = None
        # Per read stamp, in ms: stamp to decoded, stamp to complete frame
        # (last packet in), and the ingest's own steps.
        self.stamp_latency = []
        self.stamp_complete = []
        self.jitter_hold = []
        self.ingest_own = []
        self.decode_time = []

    def video_frame(self, frame):
        now = time.time()
        with self.lock:
            self.video_frames_decoded += 1
            self.width, self.height = frame.width, frame.height
            if frame.key_frame:
                self.keyframes += 1
            if self.first_frame_time is None:
                self.first_frame_time = now
            self.last_frame_time = now
            if self.keep_timestamps:
                pts = float(frame.pts * frame.time_base) if frame.pts is not None else None
                self.frame_arrivals.append([pts, now])

    def stamp_frame(self, frame, decoded_us, decode_start_us, times):
        """Reads the time stamp drawn on a decoded picture (decoder thread).
        times: (last packet arrival, release by the jitter buffer) in us, either
        may be None."""
        latency = None
        if frame.format.name in _PLANAR_8BIT_LUMA:
            plane = frame.planes[0]
            latency = stamps.latency_us(memoryview(plane), plane.line_size, frame.width, frame.height,
                                        decoded_us)
        complete_us, released_us = times
        with self.lock:
            if self.first_decoded_us is None:
                self.first_decoded_us = decoded_us
            if decoded_us - self.first_decoded_us < STAMP_SETTLE_US:
                return  # pictures held back while the connection came up
            if latency is None:
                self.stamp_misreads += 1
                return
            stamp_us = decoded_us - latency
            self.stamp_latency.append(latency / 1000.0)
            if complete_us is not None:
                self.stamp_complete.append((complete_us - stamp_us) / 1000.0)
                self.ingest_own.append((decoded_us - complete_us) / 1000.0)
                if released_us is not None:
                    self.jitter_hold.append((released_us - complete_us) / 1000.0)
            self.decode_time.append((decoded_us - decode_start_us) / 1000.0)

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
                "plis_sent": self.plis_sent,
                "firs_sent": self.firs_sent,
                "first_frame_time": self.first_frame_time,
                "last_frame_time": self.last_frame_time,
            }
            if self.keep_timestamps:
                out["frame_arrivals"] = list(self.frame_arrivals)
            if self.read_stamps:
                out["stamp_count"] = len(self.stamp_latency)
                out["stamp_misreads"] = self.stamp_misreads
                out["latency_ms"] = _summary(self.stamp_latency)
                out["latency_complete_ms"] = _summary(self.stamp_complete)
                out["jitter_hold_ms"] = _summary(self.jitter_hold)
                out["ingest_own_ms"] = _summary(self.ingest_own)
                out["decode_ms"] = _summary(self.decode_time)
            return out


# Stamps of the first second of pictures are left out: a publisher holds what
# it captured until the connection is up, which is start-up, not latency.
STAMP_SETTLE_US = 1_000_000
# Formats whose first plane is 8-bit luma, one byte a pixel.
_PLANAR_8BIT_LUMA = {"yuv420p", "yuvj420p", "yuv422p", "yuvj422p", "yuv444p", "yuvj444p", "nv12"}


def _summary(values):
    ordered = sorted(values)
    if not ordered:
        return {"median": None, "p95": None, "max": None}
    return {"median": stamps.percentile(ordered, 50), "p95": stamps.percentile(ordered, 95), "max": ordered[-1]}


# --- recording ------------------------------------------------------------------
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


# --- decoding -------------------------------------------------------------------
# Each receiver decodes on its own thread. Ours counts decode failures and
# taps the encoded video for the recorder; it finds its session through the
# track queue it feeds.
_sessions_by_queue = {}


def _decoder_worker(loop, input_q, output_q):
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


rtcrtpreceiver.decoder_worker = _decoder_worker


# --- sessions -------------------------------------------------------------------
def _bound(times, keep=256):
    # Frames lost or undecodable never collect their entry.
    while len(times) > keep:
        del times[next(iter(times))]


class Session:
    def __init__(self, session_id, stats, pc=None, recorder=None):
        self.id = session_id
        self.stats = stats
        self.pc = pc
        self.recorder = recorder
        self.tasks = []
        self.video_receiver = None
        self.video_ssrc = None
        self.fir_seq = 0
        self.closed = False
        # With stamps read: per RTP timestamp, when its latest packet came in,
        # and per frame handed to the decoder (by its decoder timestamp), that
        # arrival and when the jitter buffer let it go. Written on the event
        # loop, read on the decoder thread.
        self.timing_lock = threading.Lock()
        self.packet_arrivals = {}
        self.released = {}

    def packet_arrived(self, rtp_timestamp):
        with self.timing_lock:
            self.packet_arrivals[rtp_timestamp] = stamps.now_us()
            _bound(self.packet_arrivals)

    def frame_released(self, rtp_timestamp, decoder_timestamp):
        with self.timing_lock:
            arrival = self.packet_arrivals.pop(rtp_timestamp, None)
            self.released[decoder_timestamp] = (arrival, stamps.now_us())
            _bound(self.released)

    def frame_times(self, decoder_timestamp):
        with self.timing_lock:
            return self.released.pop(decoder_timestamp, (None, None))

    async def send_keyframe_request(self, kind="pli"):
        """Asks the publisher for a keyframe. False when there is no video yet."""
        receiver = self.video_receiver
        if receiver is None or self.video_ssrc is None or self.closed:
            return False
        if receiver._RTCRtpReceiver__rtcp_ssrc is None:
            return False
        if kind == "fir":
            # RFC 5104 FIR: media ssrc 0 in the header, the target in the FCI.
            self.fir_seq = (self.fir_seq + 1) % 256
            fci = struct.pack("!LBxxx", self.video_ssrc, self.fir_seq)
            ssrc = receiver._RTCRtpReceiver__rtcp_ssrc
            fir = RtcpPsfbPacket(fmt=RTCP_PSFB_FIR, ssrc=ssrc, media_ssrc=0, fci=fci)
            # A compound packet led by a receiver report: some stacks
            # (GStreamer's rtpsession) drop a FIR from a sender they have
            # not heard of yet.
            data = bytes(RtcpRrPacket(ssrc=ssrc, reports=[])) + bytes(fir)
            try:
                await receiver.transport._send_rtp(data)
            except ConnectionError:
                return False
            self.stats.add(firs_sent=1)
        else:
            await receiver._send_rtcp_pli(self.video_ssrc)  # counted by the wrapper
        return True

    async def close(self):
        if self.closed:
            return
        self.closed = True
        for task in self.tasks:
            task.cancel()
        if self.pc is not None:
            await self.pc.close()
        for task in self.tasks:
            try:
                await task
            except (asyncio.CancelledError, Exception):  # noqa: BLE001 - ending anyway
                pass
        if self.recorder is not None:
            await asyncio.get_running_loop().run_in_executor(None, self.recorder.close)
        with self.stats.lock:
            if self.stats.state not in ("failed",):
                self.stats.state = "closed"


class Ingest:
    def __init__(self, args):
        self.args = args
        self.sessions = {}  # id -> Session, in creation order
        self.posts = 0
        self.deletes = 0
        self.record_count = 0
        self.hanging = set()

    # Paths ------------------------------------------------------------------
    @property
    def path(self):
        return self.args.path

    def resource_path(self, session_id):
        return "%s/%s" % (self.path.rstrip("/"), session_id)

    def location_for(self, request, session_id):
        if self.args.location is not None:
            return self.args.location
        rel = self.resource_path(session_id)
        if self.args.absolute_location:
            return "%s://%s%s" % (request.scheme, request.host, rel)
        return rel

    # Handlers -----------------------------------------------------------------
    async def handle_post(self, request):
        self.posts += 1
        args = self.args
        if args.hang:
            # Accept the request, never answer: the client's time-out is what
            # is being tested. Ends when the server shuts down.
            task = asyncio.current_task()
            self.hanging.add(task)
            try:
                await asyncio.Event().wait()
            finally:
                self.hanging.discard(task)
        content_type = request.headers.get("Content-Type", "")
        if content_type.split(";")[0].strip().lower() != "application/sdp":
            return web.Response(status=415, text="Content-Type must be application/sdp\n")
        offer = await request.text()
        status = args.status if args.status is not None else 201
        fake_body = args.body if args.body is not None else args.answer
        if not 200 <= status <= 299:
            return web.Response(status=status, text=args.body or "")

        session_id = uuid.uuid4().hex
        stats = SessionStats(session_id, args.timestamps, args.read_stamps)
        if fake_body is not None:
            session = Session(session_id, stats)
            stats.state = "fake"
            body = fake_body
        else:
            if not offer.strip().startswith("v="):
                return web.Response(status=400, text="body is not an SDP offer\n")
            try:
                session, body = await self.negotiate(session_id, stats, offer)
            except Exception as exc:  # noqa: BLE001 - the client is told what went wrong
                log.warning("offer rejected: %s", exc)
                return web.Response(status=400, text="offer rejected: %s\n" % exc)
        self.sessions[session_id] = session
        headers = {"Content-Type": "application/sdp"}
        if not args.no_location:
            headers["Location"] = self.location_for(request, session_id)
        log.info("session %s created", session_id)
        return web.Response(status=status, headers=headers, text=body)

    async def negotiate(self, session_id, stats, offer_sdp):
        servers = [RTCIceServer(urls=self.args.stun)] if self.args.stun else []
        pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
        recorder = None
        if self.args.record:
            path = self.args.record
            if self.record_count:
                stem, ext = os.path.splitext(path)
                path = "%s-%d%s" % (stem, self.record_count + 1, ext)
            self.record_count += 1
            with_audio = any(line.startswith("m=audio") for line in offer_sdp.splitlines())
            recorder = Recorder(path, with_audio)
        session = Session(session_id, stats, pc, recorder)

        @pc.on("connectionstatechange")
        async def on_state():
            with stats.lock:
                stats.state = pc.connectionState
            log.info("session %s: %s", session_id, pc.connectionState)
            if pc.connectionState == "failed":
                # The publisher is gone without a DELETE; free the session.
                asyncio.ensure_future(session.close())

        @pc.on("track")
        def on_track(track):
            _sessions_by_queue[id(track._queue)] = session
            receiver = next((t.receiver for t in pc.getTransceivers() if t.receiver.track is track), None)
            if receiver is not None:
                self.instrument(session, receiver, track.kind)
            session.tasks.append(asyncio.ensure_future(self.consume(session, track)))

        try:
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer_sdp, type="offer"))
            answer = await pc.createAnswer()
            await pc.setLocalDescription(answer)  # gathers candidates
        except Exception:
            await session.close()
            raise
        if self.args.pli_every:
            session.tasks.append(asyncio.ensure_future(self.pli_loop(session, self.args.pli_every)))
        return session, pc.localDescription.sdp

    def instrument(self, session, receiver, kind):
        """Counts what the receiver sees and sends by wrapping its methods."""
        stats = session.stats
        handle_rtp = receiver._handle_rtp_packet
        send_nack = receiver._send_rtcp_nack
        send_pli = receiver._send_rtcp_pli
        if kind == "video":
            session.video_receiver = receiver
        rtx_types = None
        read_stamps = kind == "video" and self.args.read_stamps
        if read_stamps:
            # The jitter buffer hands a frame on through this mapper; that is
            # the moment the frame leaves the buffer for the decoder.
            mapper = receiver._RTCRtpReceiver__timestamp_mapper
            map_timestamp = mapper.map

            def mapped(timestamp):
                out = map_timestamp(timestamp)
                session.frame_released(timestamp, out)
                return out

            mapper.map = mapped

        loss = (self.args.loss or 0) / 100.0
        # A simulated round trip: RTP is handed on half of it late (in order,
        # through one queue) and NACKs and PLIs leave half of it late.
        one_way = (self.args.delay or 0) / 2000.0
        loop = asyncio.get_event_loop()
        delayed_rtp = None
        if one_way:
            delayed_rtp = asyncio.Queue()

            async def deliver():
                while True:
                    due, packet, arrival_time_ms = await delayed_rtp.get()
                    wait = due - loop.time()
                    if wait > 0:
                        await asyncio.sleep(wait)
                    await handle_rtp(packet, arrival_time_ms)

            session.tasks.append(asyncio.ensure_future(deliver()))

        def send_later(send, *args):
            async def send_after():
                await asyncio.sleep(one_way)
                if not session.closed:
                    await send(*args)

            session.tasks.append(asyncio.ensure_future(send_after()))
            # Keeps the list from growing with every NACK of a long session.
            session.tasks[:] = [t for t in session.tasks if not t.done()]

        async def counted_rtp(packet, arrival_time_ms):
            nonlocal rtx_types
            if kind == "video" and rtx_types is None:
                rtx_types = {pt for pt, c in receiver._RTCRtpReceiver__codecs.items() if c.name == "rtx"}
            # Simulated loss, before anything sees the packet. Retransmissions
            # and the first packets pass: a receiver cannot ask again for
            # packets from before the first one it saw.
            if (
                kind == "video"
                and loss
                and stats.video_rtp_packets >= 10
                and packet.payload_type not in rtx_types
                and random.random() < loss
            ):
                stats.add(rtp_dropped=1)
                return
            if kind == "video":
                if packet.payload_type not in rtx_types:
                    session.video_ssrc = packet.ssrc
                    if stats.video_codec is None:
                        codec = receiver._RTCRtpReceiver__codecs.get(packet.payload_type)
                        if codec is not None:
                            with stats.lock:
                                stats.video_codec = _describe_codec(codec)
                stats.add(video_rtp_packets=1, rtp_bytes=len(packet.payload))
                if read_stamps:
                    session.packet_arrived(packet.timestamp)  # retransmissions keep the timestamp
            else:
                stats.add(audio_rtp_packets=1, rtp_bytes=len(packet.payload))
            if delayed_rtp is not None:
                delayed_rtp.put_nowait((loop.time() + one_way, packet, arrival_time_ms + one_way * 1000))
                return
            await handle_rtp(packet, arrival_time_ms)

        async def counted_nack(media_ssrc, lost):
            stats.add(nacks_sent=1, nacked_packets=len(lost))
            if one_way:
                send_later(send_nack, media_ssrc, lost)
            else:
                await send_nack(media_ssrc, lost)

        async def counted_pli(media_ssrc):
            stats.add(plis_sent=1)
            if one_way:
                send_later(send_pli, media_ssrc)
            else:
                await send_pli(media_ssrc)

        receiver._handle_rtp_packet = counted_rtp
        receiver._send_rtcp_nack = counted_nack
        receiver._send_rtcp_pli = counted_pli

    async def consume(self, session, track):
        stats = session.stats
        try:
            while True:
                frame = await track.recv()
                if track.kind == "video":
                    stats.video_frame(frame)
                else:
                    stats.audio_frame(frame)
                    if session.recorder is not None:
                        session.recorder.write_audio(frame)
        except MediaStreamError:
            pass
        finally:
            _sessions_by_queue.pop(id(track._queue), None)

    async def pli_loop(self, session, every):
        while True:
            await asyncio.sleep(every)
            await session.send_keyframe_request("pli")

    def find(self, request):
        return self.sessions.get(request.match_info["id"])

    async def handle_delete(self, request):
        self.deletes += 1
        session = self.find(request)
        if session is None:
            return web.Response(status=404, text="no such session\n")
        with session.stats.lock:
            session.stats.delete_received = True
        await session.close()
        log.info("session %s deleted", session.id)
        return web.Response(status=200)

    async def handle_keyframe(self, request):
        session = self.find(request)
        if session is None:
            return web.Response(status=404, text="no such session\n")
        kind = request.query.get("kind", "pli").lower()
        if kind not in ("pli", "fir"):
            return web.Response(status=400, text="kind must be pli or fir\n")
        if not await session.send_keyframe_request(kind):
            return web.Response(status=409, text="no video received yet\n")
        return web.Response(status=200)

    async def handle_patch(self, request):
        # No trickle ICE: candidates travel in the offer and answer only.
        return web.Response(status=405, headers={"Allow": "DELETE"})

    async def handle_stats(self, request):
        body = {
            "posts": self.posts,
            "deletes": self.deletes,
            "sessions": [s.stats.to_json() for s in self.sessions.values()],
        }
        return web.json_response(body)

    async def handle_options(self, request):
        return web.Response(
            status=204,
            headers={"Accept-Post": "application/sdp", "Allow": "OPTIONS, POST"},
        )

    async def shutdown(self):
        for task in list(self.hanging):
            task.cancel()
        await asyncio.gather(*(s.close() for s in self.sessions.values()), return_exceptions=True)


def _describe_codec(codec: RTCRtpCodecParameters):
    params = ";".join("%s=%s" % kv for kv in codec.parameters.items())
    return "%s/%d %s" % (codec.name, codec.clockRate, params)


# --- main -----------------------------------------------------------------------
def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="whip_ingest.py",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "A local WHIP ingest: accepts a WebRTC stream published with WHIP, decodes it and "
            "reports what arrived.\n\n"
            "  POST   <path>                  SDP offer in, 201 + Location + SDP answer out\n"
            "  DELETE <path>/<id>             ends the session (200; 404 if unknown)\n"
            "  POST   <path>/<id>/keyframe    sends a keyframe request now (?kind=pli|fir)\n"
            "  GET    /stats                  JSON: every session's state and counters\n\n"
            "Once ready it prints one line: 'whip-ingest listening on http://HOST:PORT/PATH'.\n\n"
            "/stats reports per session: state (new, connecting, connected, failed, closed, or\n"
            "'fake' in fault modes), video_frames_decoded, width, height, keyframes, decode_errors\n"
            "(decode_errors_after_first_frame: those once a picture had been decoded),\n"
            "audio_frames_decoded, rtp_packets (video_/audio_rtp_packets), rtp_dropped, nacks_sent,\n"
            "plis_sent, firs_sent, first_frame_time and last_frame_time (Unix seconds),\n"
            "delete_received, and\n"
            "with --timestamps frame_arrivals: [RTP time in s, Unix arrival time] per decoded frame;\n"
            "with --read-stamps (the first second of pictures left out) stamp_count, stamp_misreads\n"
            "and, each as {median, p95, max} in ms:\n"
            "latency_ms (stamp to decoded picture), latency_complete_ms (stamp to the frame's last\n"
            "packet received), ingest_own_ms (last packet to decoded picture), jitter_hold_ms\n"
            "(last packet to leaving the jitter buffer, which waits for the next frame's first\n"
            "packet) and decode_ms.\n\n"
            "ICE: the ingest offers 127.0.0.1 among its candidates, so a publisher on the same\n"
            "machine connects over loopback. It has no authentication: keep it on loopback unless\n"
            "you mean to expose it.\n\n"
            "Fault modes: a POST negotiates a real session unless --body or --answer is given or\n"
            "--status is not 2xx. With a 2xx status (201 by default) the POST creates a resource\n"
            "that DELETE ends; --location and --no-location change only the header."
        ),
        epilog=(
            "examples:\n"
            "  /usr/bin/python3 tools/whip-ingest/whip_ingest.py --port 8889\n"
            "  /usr/bin/python3 tools/whip-ingest/whip_ingest.py --port 8889 --record out.mkv\n"
            "  curl -s http://127.0.0.1:8889/stats | python3 -m json.tool\n"
            "  # fault modes, for tests of a WHIP client:\n"
            "  whip_ingest.py --status 403 --body forbidden\n"
            "  whip_ingest.py --no-location\n"
            "  whip_ingest.py --status 200 --location http://elsewhere.example/res/1 --answer v=0\n"
            "  whip_ingest.py --answer 'not sdp'\n"
            "  whip_ingest.py --hang"
        ),
    )
    net = p.add_argument_group("server")
    net.add_argument("--host", default="127.0.0.1", help="address to listen on (default: 127.0.0.1)")
    net.add_argument("--port", type=int, default=8889, help="port; 0 picks a free one (default: 8889)")
    net.add_argument("--path", default="/whip", help="path of the WHIP endpoint (default: /whip)")
    net.add_argument("--absolute-location", action="store_true",
                     help="answer with an absolute Location URL instead of a path")
    net.add_argument("--stun", metavar="URL", help="STUN server for our own candidates, e.g. stun:host:3478 "
                     "(default: none; host candidates, loopback included, suffice locally)")
    media = p.add_argument_group("media")
    media.add_argument("--record", metavar="FILE",
                       help="write what arrived to FILE (.mkv recommended): the H.264 as received and "
                       "the audio as AAC; further sessions write FILE-2, FILE-3, ...")
    media.add_argument("--pli-every", type=float, metavar="SECONDS",
                       help="send a Picture Loss Indication every SECONDS")
    media.add_argument("--loss", type=float, metavar="PERCENT",
                       help="drop this share of incoming video RTP packets at random (first transmissions "
                       "only, after the first 10 packets), to exercise NACK and retransmission")
    media.add_argument("--delay", type=float, metavar="MS",
                       help="simulate a round trip of MS milliseconds on the media path: incoming RTP is "
                       "handled MS/2 late (in order) and NACKs and PLIs are sent MS/2 late")
    media.add_argument("--timestamps", action="store_true",
                       help="keep the arrival time of every decoded video frame (frame_arrivals in /stats)")
    media.add_argument("--read-stamps", action="store_true",
                       help="read the time stamp drawn on every decoded picture by bench/stamp_source "
                       "(host CLOCK_MONOTONIC, so publisher and ingest must share the machine) and "
                       "report capture-to-decode latency in /stats")
    faults = p.add_argument_group("fault modes (for tests)")
    faults.add_argument("--status", type=int, metavar="CODE", help="answer every POST with this status")
    faults.add_argument("--body", metavar="TEXT", help="response body to send with --status (no negotiation)")
    faults.add_argument("--no-location", action="store_true", help="leave out the Location header")
    faults.add_argument("--location", metavar="VALUE", help="send this Location value verbatim")
    faults.add_argument("--answer", metavar="TEXT", help="answer with TEXT instead of a real SDP answer")
    faults.add_argument("--hang", action="store_true", help="accept POSTs but never respond")
    p.add_argument("-v", "--verbose", action="store_true", help="log debug detail (aiortc included)")
    args = p.parse_args(argv)
    if args.status is not None and not 100 <= args.status <= 599:
        p.error("--status must be an HTTP status code (100-599)")
    if args.loss is not None and not 0 <= args.loss < 100:
        p.error("--loss must be a percentage from 0 to below 100")
    if args.pli_every is not None and args.pli_every <= 0:
        p.error("--pli-every must be a positive number of seconds")
    if not args.path.startswith("/"):
        p.error("--path must start with /")
    if args.location is not None and ("\r" in args.location or "\n" in args.location):
        p.error("--location must be a single line")
    return args


async def serve(args):
    ingest = Ingest(args)
    app = web.Application(client_max_size=1 << 20)
    base = args.path.rstrip("/") or ""
    app.router.add_post(args.path, ingest.handle_post)
    app.router.add_route("OPTIONS", args.path, ingest.handle_options)
    app.router.add_delete(base + "/{id}", ingest.handle_delete)
    app.router.add_route("PATCH", base + "/{id}", ingest.handle_patch)
    app.router.add_post(base + "/{id}/keyframe", ingest.handle_keyframe)
    app.router.add_get("/stats", ingest.handle_stats)

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    site = web.TCPSite(runner, args.host, args.port, reuse_address=True)
    try:
        await site.start()
    except OSError as exc:
        log.error("cannot listen on %s:%d: %s", args.host, args.port, exc.strerror or exc)
        await runner.cleanup()
        return 1
    port = site._server.sockets[0].getsockname()[1]
    host = "[%s]" % args.host if ":" in args.host else args.host
    print("whip-ingest listening on http://%s:%d%s" % (host, port, args.path), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    log.info("shutting down")
    await ingest.shutdown()
    await runner.cleanup()
    return 0


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(
        level=logging.DEBUG if args.verbose else logging.INFO,
        format="%(asctime)s %(levelname)s %(name)s: %(message)s",
        stream=sys.stderr,
    )
    if not args.verbose:
        for noisy in ("aiortc", "aioice", "aiohttp.access"):
            logging.getLogger(noisy).setLevel(logging.WARNING)
        logging.getLogger("aiortc.codecs.h264").setLevel(logging.ERROR)
    aioice.ice.get_host_addresses = _host_addresses_with_loopback
    return asyncio.run(serve(args))


if __name__ == "__main__":
    sys.exit(main())
