// Repeated retransmission requests: one copy per round trip and packet.

#include <gtest/gtest.h>

#include "webrtc/repeat_requests.h"

namespace trellicast {
namespace {

// The steps run in order against one filter, so each verdict depends on the copies recorded by the
// steps before it. Times are handed in, so nothing waits on a clock.
TEST(RepeatRequests, OneRetransmissionPerPacketAndRoundTrip) {
  struct Step {
    uint32_t ssrc;
    uint16_t seq;
    int64_t at_us;
    int64_t rtt_us;
    bool admitted;
    const char* why;
  } steps[] = {
      {1, 100, 0, 300'000, true, "first request"},
      {1, 100, 120'000, 300'000, false, "asked again while the first copy is still on its way"},
      {2, 100, 130'000, 300'000, true, "the same number of the other stream"},
      {1, 101, 140'000, 300'000, true, "another packet"},
      {1, 100, 300'000, 300'000, true, "a round trip later: the copy was lost too"},
      {1, 100, 310'000, 0, true, "no round trip measured yet: nothing to judge by"},
      {1, 65535, 500'000, 50'000, true, "last number before the wrap"},
      {1, 0, 510'000, 50'000, true, "first after the wrap"},
      {1, 65535, 520'000, 50'000, false, "asked again"},
  };
  RepeatRequests repeats;
  for (const Step& s : steps) {
    // The limit itself counts as elapsed: a copy sent at 0 with a round trip of 300'000 no longer
    // blocks a request at 300'000.
    const bool admitted = !repeats.repeated(s.ssrc, s.seq, s.at_us, s.rtt_us);
    EXPECT_EQ(admitted, s.admitted) << s.why;
    // Only admitted requests are recorded. Were the refused one at 120'000 stamped too, the
    // request at 300'000 would come just 180'000 after it and be refused.
    if (admitted) repeats.sent(s.ssrc, s.seq, s.at_us);
  }
}

}  // namespace
}  // namespace trellicast
