// Retransmissions get a quarter of the target, in a bucket of 100 ms.

#include "webrtc/retransmission_budget.h"

#include <gtest/gtest.h>

namespace trellicast {
namespace {

TEST(RetransmissionBudget, AQuarterOfTheTargetWithA100MsBucket) {
  // At 4 Mbit/s a quarter is 125 kB/s: 12.5 kB, ten packets, per 100 ms.
  RetransmissionBudget budget;
  int64_t now = 1'000'000;
  int passed = 0;
  for (int i = 0; i < 30; ++i) passed += budget.admit(now, 4'000'000);
  EXPECT_EQ(passed, 10) << "a full bucket at once";
  now += 50'000;
  passed = 0;
  for (int i = 0; i < 30; ++i) passed += budget.admit(now, 4'000'000);
  EXPECT_EQ(passed, 5) << "half refilled 50 ms later";
  now += 1'000'000;
  passed = 0;
  for (int i = 0; i < 30; ++i) passed += budget.admit(now, 4'000'000);
  EXPECT_EQ(passed, 10) << "never more than the bucket";
  // Steady requests at 1 Mbit/s of retransmissions against a 2 Mbit/s target: about half pass.
  passed = 0;
  for (int i = 0; i < 1000; ++i) {
    now += 10'000;
    passed += budget.admit(now, 2'000'000);
  }
  EXPECT_NEAR(passed, 500, 20);
}

}  // namespace
}  // namespace trellicast
