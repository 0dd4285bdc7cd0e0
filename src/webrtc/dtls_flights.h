#pragma once
// Puts each of our DTLS handshake flights into one datagram. GStreamer 1.22's
// DTLS element leaves OpenSSL at its 256-byte minimum MTU, so a flight (and
// every retransmission of it, message by message) leaves as several small
// datagrams; when the first of them is lost, some receivers give up on the
// rest instead of waiting for the retransmission. Several records in one
// datagram is plain DTLS (RFC 6347 4.1.1), and no record is sent twice.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace trellicast {

class DtlsFlightCoalescer {
 public:
  using Datagram = std::vector<uint8_t>;

  // What is held never grows past this unless one datagram alone is larger;
  // it fits a 1200-byte path MTU with IPv6 and UDP headers.
  static constexpr size_t kMaxDatagram = 1150;

  // Takes one datagram as the DTLS encoder wrote it and answers what to send
  // now, in order (nothing while a flight is being gathered). A flight ends
  // with the last fragment of a ClientHello, HelloVerifyRequest or
  // ServerHelloDone (or HelloRequest), or with any record that is not
  // plaintext handshake or change cipher spec (the Finished after the change
  // cipher spec is already of epoch 1, an alert ends everything). What does
  // not parse goes out as it came, after what was held.
  std::vector<Datagram> push(std::span<const uint8_t> datagram);

  size_t held_bytes() const { return held_.size(); }

 private:
  Datagram held_;
};

}  // namespace trellicast
