/*
 * Runs strip_rtcp_bye on compounds made from small packets laid end to end, and expects the same
 * bytes without the packets of type 203, or nullopt when there is none to take out or the lengths
 * do not fit the buffer.
 */
#include "webrtc/rtcp_bye_filter.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace trellicast {
namespace {

using Bytes = std::vector<uint8_t>;

// One RTCP packet of type `pt` with `words` 32-bit words after its header, filled with `fill`.
Bytes packet(uint8_t pt, uint8_t words, uint8_t fill) {
  // 0x81 is version 2 with a count of 1; `words` goes in unchanged because the RTCP length field
  // leaves out the first word.
  Bytes p{0x81, pt, 0, words};
  p.insert(p.end(), static_cast<size_t>(words) * 4, fill);
  return p;
}
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST(RtcpByeFilter, DropsOnlyTheByePackets) {
  const Bytes sr = packet(200, 6, 0x11), sdes = packet(202, 2, 0x22), bye = packet(203, 1, 0x33);
  struct Case {
    const char* name;
    Bytes in;
    std::optional<Bytes> out;
  };
  // nullopt and an empty Bytes differ: the first means nothing changed, the second that nothing
  // remains.
  const std::vector<Case> cases = {
      {"no BYE: left as it is", join({sr, sdes}), std::nullopt},
      {"SR, SDES, BYE", join({sr, sdes, bye}), join({sr, sdes})},
      {"BYE between others", join({sr, bye, sdes}), join({sr, sdes})},
      {"BYE alone: nothing left", bye, Bytes{}},
      {"a length past the end: left as it is", join({sr, Bytes{0x81, 203, 0, 9}}), std::nullopt},
      {"a short tail: left as it is", join({bye, Bytes{0x81, 203}}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_rtcp_bye(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace trellicast
