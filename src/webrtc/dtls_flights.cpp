/*
 * Joins the encoder's handshake datagrams until a flight is complete. push() parses a datagram,
 * adds its bytes to held_ and releases them when ends_flight() sees a closing record. There is no
 * timer: held bytes wait for a later push.
 */
#include "webrtc/dtls_flights.h"

#include <utility>

#include "webrtc/dtls_records.h"

namespace trellicast {
namespace {

constexpr uint8_t kHelloRequest = 0;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kHelloVerifyRequest = 3;
constexpr uint8_t kServerHelloDone = 14;

bool ends_flight(const std::vector<DtlsRecord>& records) {
  for (const DtlsRecord& r : records) {
    if (r.epoch != 0) return true;
    if (r.content_type != kDtlsHandshake && r.content_type != kDtlsChangeCipherSpec) return true;
    for (const DtlsHandshakeHeader& m : r.messages) {
      const bool last_of_flight = m.msg_type == kHelloRequest || m.msg_type == kClientHello ||
                                  m.msg_type == kHelloVerifyRequest || m.msg_type == kServerHelloDone;
      if (last_of_flight && m.last_fragment()) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<DtlsFlightCoalescer::Datagram> DtlsFlightCoalescer::push(std::span<const uint8_t> datagram) {
  std::vector<Datagram> out;
  const auto records = parse_dtls_records(datagram);
  if (!records) {
    if (!held_.empty()) out.push_back(std::exchange(held_, {}));
    out.emplace_back(datagram.begin(), datagram.end());
    return out;
  }
  // With 900 bytes held, a datagram of 300 would make 1200, over 1150, so the 900 go out first and
  // the 300 start anew. If those 300 also end the flight, this call answers two datagrams.
  if (!held_.empty() && held_.size() + datagram.size() > kMaxDatagram) out.push_back(std::exchange(held_, {}));
  held_.insert(held_.end(), datagram.begin(), datagram.end());
  if (ends_flight(*records)) out.push_back(std::exchange(held_, {}));
  return out;
}

}  // namespace trellicast
