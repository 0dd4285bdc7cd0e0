/*
 * Checks that tick() reports a jump only on the turn after a gap of more than a second, and that
 * is_stale() needs an age strictly over its limit and takes a stamp later than "now" as fresh.
 */
#include "media/clock_jump.h"

#include <gtest/gtest.h>

#include <vector>

namespace trellicast {
namespace {

constexpr uint64_t kMs = 1'000'000;

TEST(ClockJump, SeesOnlyTheTurnAfterALongGap) {
  struct Case {
    const char* name;
    std::vector<uint64_t> turns_ms;  // time of each turn
    std::vector<bool> jumped;        // what tick() answers for each
  };
  const std::vector<Case> cases = {
      {"steady 60 fps", {1000, 1016, 1033, 1050}, {false, false, false, false}},
      {"a long first wait is no jump", {5000, 5016}, {false, false}},
      {"just at the limit", {1000, 2000, 2016}, {false, false, false}},
      {"stopped 10 s", {1000, 1016, 11016, 11033, 11050}, {false, false, true, false, false}},
      {"two stops", {1000, 3000, 3016, 40000}, {false, true, false, true}},
      {"clock read out of order", {2000, 1990, 2006}, {false, false, false}},
  };
  for (const Case& c : cases) {
    // A new detector per case: tick() compares with the turn before, so a shared one would measure
    // from the last case's final time.
    ClockJump jump;
    for (size_t i = 0; i < c.turns_ms.size(); ++i) {
      EXPECT_EQ(jump.tick(c.turns_ms[i] * kMs), c.jumped[i]) << c.name << ", turn " << i;
    }
  }
}

TEST(ClockJump, StaleIsOlderThanTheAge) {
  EXPECT_FALSE(is_stale(10'000 * kMs, 10'500 * kMs));
  // The default limit is 1000 ms: an age of exactly 1000 is still fresh, 1001 is stale.
  EXPECT_FALSE(is_stale(10'000 * kMs, 11'000 * kMs));
  EXPECT_TRUE(is_stale(10'000 * kMs, 11'001 * kMs));
  EXPECT_TRUE(is_stale(10'000 * kMs, 10'150 * kMs, 100 * kMs));
  // Captured after "now" was read on another thread: fresh.
  EXPECT_FALSE(is_stale(10'001 * kMs, 10'000 * kMs));
}

}  // namespace
}  // namespace trellicast
