"""One WHIP session: its peer connection, statistics, recorder and the
timing of frames through the receiver."""

import asyncio
import struct
import threading

from aiortc.rtp import RtcpPsfbPacket, RtcpRrPacket

from . import stamps

RTCP_PSFB_FIR = 4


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

