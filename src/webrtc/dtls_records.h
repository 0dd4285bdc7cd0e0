#pragma once
// Reads the record headers of one DTLS datagram (RFC 6347 4.1) and, in
// plaintext handshake records, the handshake headers (4.2.2). Used to tell
// where one of our handshake flights ends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace trellicast {

inline constexpr uint8_t kDtlsChangeCipherSpec = 20;
inline constexpr uint8_t kDtlsAlert = 21;
inline constexpr uint8_t kDtlsHandshake = 22;

struct DtlsHandshakeHeader {
  uint8_t msg_type = 0;
  uint32_t length = 0;  // of the whole message
  uint16_t message_seq = 0;
  uint32_t fragment_offset = 0;
  uint32_t fragment_length = 0;

  bool last_fragment() const { return fragment_offset + fragment_length == length; }
};

struct DtlsRecord {
  uint8_t content_type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t sequence = 0;  // 48 bits
  uint16_t length = 0;    // of the fragment after the 13-byte header
  // The handshake messages of a plaintext (epoch 0) handshake record.
  std::vector<DtlsHandshakeHeader> messages;
};

// Every record of `datagram`, or nothing when any part of it does not read
// as DTLS 1.0/1.2: a short or overlong record, an unknown content type or
// version, an empty datagram, or a handshake fragment that leaves its record
// or its message.
std::optional<std::vector<DtlsRecord>> parse_dtls_records(std::span<const uint8_t> datagram);

}  // namespace trellicast
