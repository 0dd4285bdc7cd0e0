"""Wraps an aiortc receiver: counts what it sees and sends, impairs the
media path on request (loss, delay) and times frames for the stamps."""

import asyncio
import collections
import random
import struct

from aiortc.rtcrtpparameters import RTCRtpCodecParameters
from aiortc.rtp import RtcpSrPacket


def instrument(session, receiver, kind, args):
    """Counts what the receiver sees and sends by wrapping its methods;
    args: the command line (loss, delay, read_stamps)."""
    stats = session.stats
    handle_rtp = receiver._handle_rtp_packet
    send_nack = receiver._send_rtcp_nack
    send_pli = receiver._send_rtcp_pli
    if kind == "video":
        session.video_receiver = receiver
    session.mappers[kind] = receiver._RTCRtpReceiver__timestamp_mapper
    if stats.sync is not None:
        handle_rtcp = receiver._handle_rtcp_packet

        async def rtcp_seen(packet):
            if isinstance(packet, RtcpSrPacket):
                stats.sync.sender_report(kind, packet.sender_info.ntp_timestamp, packet.sender_info.rtp_timestamp)
            await handle_rtcp(packet)

        receiver._handle_rtcp_packet = rtcp_seen
    rtx_types = None
    read_stamps = kind == "video" and args.read_stamps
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

    loss = (args.loss or 0) / 100.0
    # A simulated round trip: RTP is handed on half of it late (in order,
    # through one queue) and NACKs and PLIs leave half of it late.
    one_way = (args.delay or 0) / 2000.0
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

    # Per sequence number NACKed and not yet retransmitted: when it was first
    # asked for (the NACK on the wire), for the NACK-to-retransmission time.
    asked = {}

    async def send_nack_timed(media_ssrc, lost):
        now = loop.time()
        for seq in lost:
            if seq not in asked:
                asked[seq] = now
                stats.add(nacked_distinct=1)
        while len(asked) > 4096:
            del asked[next(iter(asked))]
        await send_nack(media_ssrc, lost)

    def retransmission_arrived(seq):
        sent = asked.pop(seq, None)
        if sent is not None:
            with stats.lock:
                stats.nack_to_rtx.append((loop.time() - sent) * 1000.0)

    def rtx_arrived(packet):
        if len(packet.payload) < 2:
            return
        stats.add(rtx_received=1)
        retransmission_arrived(struct.unpack("!H", packet.payload[:2])[0])

    # Without RTX a retransmission is the original packet again, with its own
    # sequence number: a video packet seen (or lost) before is one.
    recent = collections.OrderedDict()
    arrived_again = set()  # such packets on their way from the transport to counted_rtp

    def seen_before(seq):
        if seq in recent:
            return True
        recent[seq] = None
        while len(recent) > 4096:
            recent.popitem(last=False)
        return False

    video_seen = 0

    def lost_on_the_way(datagram):
        """Simulated loss of a video packet as the network loses it: before
        SRTP, whose replay check would refuse a packet that came again once
        it had been let through (a retransmission without RTX). Only first
        transmissions are lost, and not the first packets: a receiver cannot
        ask again for packets from before the first one it saw."""
        nonlocal rtx_types, video_seen
        if len(datagram) < 12 or not 128 <= datagram[0] < 192 or 192 <= datagram[1] <= 223:
            return False  # not RTP
        codecs = receiver._RTCRtpReceiver__codecs
        codec = codecs.get(datagram[1] & 0x7F)
        if codec is None or codec.name == "rtx":
            return False  # audio (its own formats) or a retransmission
        seq = struct.unpack("!H", datagram[2:4])[0]
        video_seen += 1
        if seen_before(seq):
            arrived_again.add(seq)
            if len(arrived_again) > 4096:
                arrived_again.clear()
            return False
        if loss and video_seen > 10 and random.random() < loss:
            stats.add(rtp_dropped=1)
            return True
        return False

    if kind == "video":
        ice = receiver.transport.transport
        recv = ice._recv

        async def recv_lossy():
            while True:
                data = await recv()
                if not lost_on_the_way(data):
                    return data

        ice._recv = recv_lossy

    dropped_first = 0

    async def counted_rtp(packet, arrival_time_ms):
        nonlocal rtx_types, dropped_first
        if kind == "video" and rtx_types is None:
            rtx_types = {pt for pt, c in receiver._RTCRtpReceiver__codecs.items() if c.name == "rtx"}
        is_rtx = kind == "video" and packet.payload_type in rtx_types
        again = False
        if kind == "video" and not is_rtx and packet.sequence_number in arrived_again:
            arrived_again.discard(packet.sequence_number)
            again = True
        if kind == "video" and dropped_first < args.drop_first:
            dropped_first += 1
            stats.add(rtp_dropped=1)
            return
        if kind == "video":
            if is_rtx:
                rtx_arrived(packet)
            else:
                if again:
                    stats.add(originals_resent=1)
                    retransmission_arrived(packet.sequence_number)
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
            # aiortc's rate estimator indexes by the arrival time: whole ms only.
            delayed_rtp.put_nowait((loop.time() + one_way, packet, arrival_time_ms + round(one_way * 1000)))
            return
        await handle_rtp(packet, arrival_time_ms)

    async def counted_nack(media_ssrc, lost):
        stats.add(nacks_sent=1, nacked_packets=len(lost))
        if one_way:
            send_later(send_nack_timed, media_ssrc, lost)
        else:
            await send_nack_timed(media_ssrc, lost)

    async def counted_pli(media_ssrc):
        stats.add(plis_sent=1)
        if one_way:
            send_later(send_pli, media_ssrc)
        else:
            await send_pli(media_ssrc)

    receiver._handle_rtp_packet = counted_rtp
    receiver._send_rtcp_nack = counted_nack
    receiver._send_rtcp_pli = counted_pli


def _describe_codec(codec: RTCRtpCodecParameters):
    params = ";".join("%s=%s" % kv for kv in codec.parameters.items())
    return "%s/%d %s" % (codec.name, codec.clockRate, params)

