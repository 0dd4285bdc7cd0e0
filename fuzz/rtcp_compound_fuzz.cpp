// The peer's compound RTCP on any bytes: the parser reads nothing outside the
// buffer, visits nothing from a compound it rejects, and every REMB's SSRC
// list lies inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "webrtc/rtcp_parse.h"

using namespace trellicast;

namespace {

struct Checker : rtcp::Visitor {
  std::span<const uint8_t> data;
  size_t visits = 0;
  void sender_report(uint32_t, uint64_t) override { ++visits; }
  void report_block(const rtcp::ReportBlock&) override { ++visits; }
  void remb(const rtcp::Remb& r) override {
    ++visits;
    if (r.bitrate_bps < 0 || r.ssrcs.size() % 4 != 0) std::abort();
    if (!r.ssrcs.empty() && (r.ssrcs.data() < data.data() || r.ssrcs.data() + r.ssrcs.size() > data.data() + data.size()))
      std::abort();
    (void)r.names(0x12345678);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Checker c;
  c.data = in;
  if (!rtcp::parse_compound(in, c) && c.visits != 0) std::abort();
  if (auto r = rtcp::parse_remb_fci(in)) {
    if (r->bitrate_bps < 0 || r->ssrcs.size() != r->ssrc_count() * 4) std::abort();
  }
  return 0;
}
