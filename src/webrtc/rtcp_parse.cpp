#include "webrtc/rtcp_parse.h"

#include <bit>
#include <limits>

namespace trellicast::rtcp {
namespace {

constexpr uint8_t kSenderReport = 200;
constexpr uint8_t kReceiverReport = 201;
constexpr uint8_t kTransportLayer = 205;
constexpr uint8_t kPayloadSpecific = 206;
constexpr uint8_t kApplicationLayerFeedback = 15;
constexpr size_t kHeaderBytes = 4;
constexpr size_t kReportBlockBytes = 24;
constexpr size_t kSenderInfoBytes = 20;

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

ReportBlock read_block(const uint8_t* p) {
  ReportBlock b;
  b.ssrc = be32(p);
  b.fraction_lost = p[4];
  b.last_sr = be32(p + 16);
  b.delay_since_sr = be32(p + 20);
  return b;
}

// One pass over the compound; visits only when `visitor` is given, so the
// first pass checks everything before anything is reported.
bool walk(std::span<const uint8_t> data, Visitor* visitor) {
  if (data.empty()) return false;
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < kHeaderBytes) return false;
    const uint8_t* h = data.data() + at;
    if ((h[0] >> 6) != 2) return false;
    const size_t size = (static_cast<size_t>(h[2]) << 8 | h[3]) * 4 + 4;
    if (size > data.size() - at) return false;
    size_t body = size - kHeaderBytes;
    if ((h[0] & 0x20) != 0) {
      const uint8_t pad = h[size - 1];
      if (pad == 0 || pad > body) return false;
      body -= pad;
    }
    const uint8_t count = h[0] & 0x1f;
    const uint8_t* p = h + kHeaderBytes;
    switch (h[1]) {
      case kSenderReport:
      case kReceiverReport: {
        const size_t fixed = h[1] == kSenderReport ? 4 + kSenderInfoBytes : 4;
        if (body < fixed + count * kReportBlockBytes) return false;
        if (visitor == nullptr) break;
        if (h[1] == kSenderReport) {
          visitor->sender_report(be32(p), static_cast<uint64_t>(be32(p + 4)) << 32 | be32(p + 8));
        }
        for (size_t i = 0; i < count; ++i) visitor->report_block(read_block(p + fixed + i * kReportBlockBytes));
        break;
      }
      case kTransportLayer:
        if (body < 8) return false;
        if (visitor != nullptr) visitor->feedback(h[1], count);
        break;
      case kPayloadSpecific: {
        if (body < 8) return false;
        if (visitor != nullptr) visitor->feedback(h[1], count);
        if (count != kApplicationLayerFeedback || visitor == nullptr) break;
        if (auto remb = parse_remb_fci({p + 8, body - 8})) visitor->remb(*remb);
        break;
      }
      default:
        break;
    }
    at += size;
  }
  return true;
}

}  // namespace

bool Remb::names(uint32_t ssrc) const {
  for (size_t i = 0; i + 4 <= ssrcs.size(); i += 4) {
    if (be32(ssrcs.data() + i) == ssrc) return true;
  }
  return false;
}

bool parse_compound(std::span<const uint8_t> data, Visitor& visitor) {
  if (!walk(data, nullptr)) return false;
  walk(data, &visitor);
  return true;
}

std::optional<Remb> parse_remb_fci(std::span<const uint8_t> fci) {
  if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return std::nullopt;
  const size_t n = fci[4];
  if (fci.size() - 8 < n * 4) return std::nullopt;
  const unsigned exp = fci[5] >> 2;
  const uint64_t mantissa = static_cast<uint64_t>(fci[5] & 0x03) << 16 | static_cast<uint64_t>(fci[6]) << 8 | fci[7];
  Remb r;
  // The mantissa has up to 18 bits, so a full one fits int64_t up to exponent 45 (45 + 18 = 63)
  // and saturates from 46. A zero mantissa stays 0 whatever the exponent.
  if (mantissa != 0 && exp + static_cast<unsigned>(std::bit_width(mantissa)) > 63) {
    r.bitrate_bps = std::numeric_limits<int64_t>::max();
  } else {
    r.bitrate_bps = static_cast<int64_t>(mantissa << exp);
  }
  r.ssrcs = fci.subspan(8, n * 4);
  return r;
}

}  // namespace trellicast::rtcp
