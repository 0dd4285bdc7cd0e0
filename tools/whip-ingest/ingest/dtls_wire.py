"""The DTLS datagrams of one session as they cross the wire: drops the ones
--dtls-drop names and counts the records the publisher sent, so a test can
see that a lost handshake datagram is survived and that no record left twice
(a record's epoch and sequence number are unique per sender)."""

import struct
import threading

DIRECTIONS = ("in", "out")  # in: from the publisher; out: to it
ROLES = ("active", "passive")


def parse_drops(text):
    """'in:1,out:2' -> {'in': {1}, 'out': {2}}; ValueError when malformed."""
    drops = {d: set() for d in DIRECTIONS}
    for item in text.split(","):
        direction, sep, index = item.strip().partition(":")
        if not sep or direction not in DIRECTIONS or not index.isdigit() or int(index) < 1:
            raise ValueError("%r is not DIR:N with DIR in or out and N from 1" % item)
        drops[direction].add(int(index))
    return drops


def is_dtls(data):
    # RFC 7983: a first byte of 20..63 is DTLS on a multiplexed port.
    return len(data) > 0 and 20 <= data[0] <= 63


def records(data):
    """(content type, epoch, sequence, [handshake message types]) per record;
    stops at the first record that does not fit."""
    out, at = [], 0
    while len(data) - at >= 13:
        ctype, _version, epoch, seq_hi, seq_lo, length = struct.unpack_from("!BHHHIH", data, at)
        body = data[at + 13:at + 13 + length]
        if len(body) < length:
            break
        types = []
        if ctype == 22 and epoch == 0:
            pos = 0
            while len(body) - pos >= 12:
                types.append(body[pos])
                frag_len = int.from_bytes(body[pos + 9:pos + 12], "big")
                pos += 12 + frag_len
        out.append((ctype, epoch, (seq_hi << 32) | seq_lo, types))
        at += 13 + length
    return out


def describe(recs):
    """A datagram's records in short: 'hs2' (handshake ServerHello), 'ccs',
    'alert', 'e1' (anything encrypted under epoch 1), ..."""
    names = []
    for ctype, epoch, _seq, types in recs:
        if epoch != 0:
            names.append("e%d" % epoch)
        elif ctype == 22:
            names.extend("hs%d" % t for t in types)
        else:
            names.append({20: "ccs", 21: "alert", 23: "data"}.get(ctype, "type%d" % ctype))
    return names


class DtlsWire:
    def __init__(self, drops=None):
        self.drops = drops or {d: set() for d in DIRECTIONS}
        self.lock = threading.Lock()
        self.count = {d: 0 for d in DIRECTIONS}
        self.records_in = 0
        self.duplicate_records_in = 0
        self.dropped = 0
        self.seen = set()
        self.contents = {d: [] for d in DIRECTIONS}  # describe() of each datagram
        self.sizes_in = []
        self.wrapped = set()

    def passes(self, direction, data):
        """Counts one datagram; False when it is to be dropped."""
        if not is_dtls(data):
            return True
        with self.lock:
            self.count[direction] += 1
            drop = self.count[direction] in self.drops[direction]
            recs = records(data)
            self.contents[direction].append(describe(recs) + (["dropped"] if drop else []))
            if direction == "in":
                self.sizes_in.append(len(data))
                # On the wire: the dropped datagram counts too.
                for _ctype, epoch, seq, _types in recs:
                    self.records_in += 1
                    if (epoch, seq) in self.seen:
                        self.duplicate_records_in += 1
                    self.seen.add((epoch, seq))
            if drop:
                self.dropped += 1
        return not drop

    def attach(self, ice_transport):
        """Puts this between an aiortc ICE transport and its DTLS transport."""
        if id(ice_transport) in self.wrapped:
            return
        self.wrapped.add(id(ice_transport))
        recv, send = ice_transport._recv, ice_transport._send

        async def recv_passing():
            while True:
                data = await recv()
                if self.passes("in", data):
                    return data

        async def send_passing(data):
            if self.passes("out", data):
                await send(data)

        ice_transport._recv, ice_transport._send = recv_passing, send_passing

    def to_json(self):
        with self.lock:
            return {
                "datagrams_in": self.count["in"],
                "records_in": self.records_in,
                "duplicate_records_in": self.duplicate_records_in,
                "dropped": self.dropped,
                "datagrams_out": self.count["out"],
                "contents_in": [list(d) for d in self.contents["in"]],
                "contents_out": [list(d) for d in self.contents["out"]],
                "sizes_in": list(self.sizes_in),
            }
