"""--dtls-blackhole: every DTLS datagram is dropped, both ways. ICE still
connects (STUN passes), the DTLS handshake never ends: a publisher stays
"connecting" until its own deadline."""


def _is_dtls(data):
    # RFC 7983 demultiplexing: DTLS records start with a byte in 20..63.
    return bool(data) and 19 < data[0] < 64


def install(pc):
    """Wraps the ICE transports under `pc`'s DTLS transports; call after
    setRemoteDescription (which makes them) and before they start."""
    done = set()
    for transceiver in pc.getTransceivers():
        ice = transceiver.receiver.transport.transport
        if id(ice) in done:
            continue
        done.add(id(ice))
        recv, send = ice._recv, ice._send

        async def recv_without_dtls(recv=recv):
            while True:
                data = await recv()
                if not _is_dtls(data):
                    return data

        async def send_without_dtls(data, send=send):
            if not _is_dtls(data):
                await send(data)

        ice._recv = recv_without_dtls
        ice._send = send_without_dtls
