/*
 * Splits a datagram into DTLS records and reads the handshake headers of the unencrypted ones,
 * stepping over the message bodies by their lengths. It is all or nothing: one bad header or
 * length, or an empty datagram, gives nullopt.
 */
#include "webrtc/dtls_records.h"

namespace trellicast {
namespace {

constexpr size_t kRecordHeader = 13;
constexpr size_t kHandshakeHeader = 12;

// Big-endian, so bytes 01 02 give 258. n is at most 4, and callers check the bounds first.
uint32_t be(std::span<const uint8_t> s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | s[at + i];
  return v;
}

bool read_handshake(std::span<const uint8_t> body, std::vector<DtlsHandshakeHeader>& out) {
  size_t at = 0;
  while (at < body.size()) {
    if (body.size() - at < kHandshakeHeader) return false;
    DtlsHandshakeHeader h;
    h.msg_type = body[at];
    h.length = be(body, at + 1, 3);
    h.message_seq = static_cast<uint16_t>(be(body, at + 4, 2));
    h.fragment_offset = be(body, at + 6, 3);
    h.fragment_length = be(body, at + 9, 3);
    at += kHandshakeHeader;
    if (h.fragment_length > body.size() - at) return false;
    // Both are 24-bit values, so the sum can't overflow. In a message of 500 bytes, a fragment of
    // 200 at offset 300 just fits; 201 is refused.
    if (h.fragment_offset + h.fragment_length > h.length) return false;
    at += h.fragment_length;
    out.push_back(h);
  }
  return true;
}

}  // namespace

std::optional<std::vector<DtlsRecord>> parse_dtls_records(std::span<const uint8_t> d) {
  std::vector<DtlsRecord> records;
  size_t at = 0;
  while (at < d.size()) {
    if (d.size() - at < kRecordHeader) return std::nullopt;
    DtlsRecord r;
    r.content_type = d[at];
    r.version = static_cast<uint16_t>(be(d, at + 1, 2));
    r.epoch = static_cast<uint16_t>(be(d, at + 3, 2));
    // The sequence number has 48 bits, more than be() can hold, so it is read as 16 high and 32
    // low bits.
    r.sequence = (uint64_t{be(d, at + 5, 2)} << 32) | be(d, at + 7, 4);
    r.length = static_cast<uint16_t>(be(d, at + 11, 2));
    at += kRecordHeader;
    // 20-25: change cipher spec, alert, handshake, application data, heartbeat, tls12_cid.
    if (r.content_type < 20 || r.content_type > 25) return std::nullopt;
    if (r.version != 0xfeff && r.version != 0xfefd) return std::nullopt;
    if (r.length > d.size() - at) return std::nullopt;
    // From epoch 1 on the body is encrypted and has no readable headers, so `messages` stays
    // empty.
    if (r.content_type == kDtlsHandshake && r.epoch == 0 &&
        !read_handshake(d.subspan(at, r.length), r.messages))
      return std::nullopt;
    at += r.length;
    records.push_back(std::move(r));
  }
  if (records.empty()) return std::nullopt;
  return records;
}

}  // namespace trellicast
