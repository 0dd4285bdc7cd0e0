#include "congestion/keyframe_gate.h"

#include <gtest/gtest.h>

#include <string>

namespace trellicast::congestion {
namespace {

constexpr int64_t kMs = 1000;

TEST(KeyframeGate, OnePerRoundTripWhileCongestedAndHeldRequestsAreNotLost) {
  struct Step {
    int64_t at_ms;
    enum { request, poll } what;
    bool congested;
    int64_t rtt_ms;
    bool want;
  };
  const Step steps[] = {
      // Not congested: every request passes.
      {0, Step::request, false, 50, true},
      {10, Step::request, false, 50, true},
      {20, Step::request, false, 50, true},
      // Congested, RTT 50 ms: at most one per 100 ms (the lower bound).
      {60, Step::request, true, 50, false},
      {100, Step::poll, true, 50, false},
      {120, Step::poll, true, 50, true},   // the held request becomes due
      {121, Step::poll, true, 50, false},  // once
      {150, Step::request, true, 50, false},
      {219, Step::request, true, 50, false},  // still one pending, not two
      {220, Step::poll, true, 50, true},
      {221, Step::poll, true, 50, false},
      // RTT 400 ms: one per 400 ms.
      {500, Step::request, true, 400, false},
      {619, Step::poll, true, 400, false},
      {620, Step::poll, true, 400, true},
      // RTT 3 s is bounded to one per second.
      {700, Step::request, true, 3000, false},
      {1619, Step::poll, true, 3000, false},
      {1620, Step::poll, true, 3000, true},
      // Congestion ends: a held request goes at once, new ones pass.
      {1700, Step::request, true, 3000, false},
      {1710, Step::poll, false, 3000, true},
      {1720, Step::request, false, 3000, true},
      // Nothing held: polling never invents a request.
      {5000, Step::poll, true, 50, false},
      {5000, Step::poll, false, 50, false},
  };
  KeyframeGate gate;
  std::string mismatches;
  for (const Step& s : steps) {
    const bool got = s.what == Step::request ? gate.on_request(s.at_ms * kMs, s.congested, s.rtt_ms * kMs)
                                             : gate.poll(s.at_ms * kMs, s.congested, s.rtt_ms * kMs);
    if (got != s.want) mismatches += std::to_string(s.at_ms) + " ms ";
  }
  EXPECT_EQ(mismatches, "");
}

}  // namespace
}  // namespace trellicast::congestion
