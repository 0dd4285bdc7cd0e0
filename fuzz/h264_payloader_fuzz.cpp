// The Annex B splitting and the H.264 payloader on any bytes: every payload
// fits the limit, FU-A fragments of one NAL unit start and end exactly once,
// the payloads carry no byte the access unit does not have, and the packets
// get consecutive sequence numbers with the marker on the last.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/rtp.h"

using namespace trellicast;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t max_payload = 1 + ((data[0] << 8 | data[1]) % 1400);  // 1..1400, small ones included
  std::span<const uint8_t> au(data + 2, size - 2);
  static H264Payloader payloader;  // reused like the pump does
  std::vector<H264Payload> out;
  Status st = payloader.payload(au, max_payload, out);
  if (!st.ok()) {
    if (!out.empty()) std::abort();
    return 0;
  }
  size_t body_bytes = 0;
  bool in_fu = false;
  for (const auto& p : out) {
    if (p.prefix_len + p.body.size() > max_payload) std::abort();
    if (p.body.data() < au.data() || p.body.data() + p.body.size() > au.data() + au.size()) std::abort();
    body_bytes += p.body.size();
    if (p.prefix_len == 2) {
      if ((p.prefix[0] & 0x1F) != 28) std::abort();
      const bool start = p.prefix[1] & 0x80, end = p.prefix[1] & 0x40;
      if (start == in_fu) std::abort();
      in_fu = !end;
    } else if (p.prefix_len != 0 || in_fu || p.body.empty()) {
      std::abort();
    }
  }
  if (in_fu || body_bytes > au.size()) std::abort();
  RtpSequencer seq(65530);
  RtpPacketList packets;
  build_rtp_packets(out, seq, 1234, packets);
  if (packets.size() != out.size()) std::abort();
  for (size_t i = 0; i < packets.size(); ++i) {
    auto pkt = packets[i];
    if (pkt.size() < kRtpHeaderBytes) std::abort();
    const bool marker = pkt[1] & 0x80;
    if (marker != (i + 1 == packets.size())) std::abort();
    const uint16_t sn = static_cast<uint16_t>(pkt[2] << 8 | pkt[3]);
    if (sn != static_cast<uint16_t>(65530 + i)) std::abort();
  }
  return 0;
}
