// Keyframe requests a keyframe under way answers are dropped: the receiver's
// repeated asks while the keyframe is encoded, sent and on its way, and the
// stale ones still under way after it; a request after that, or after a
// keyframe that never came, passes.
#include "media/keyframe_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

namespace trellicast {
namespace {

constexpr int64_t kRtt = 40'000;
constexpr int64_t kMs = 1'000;

TEST(KeyframeRequests, OneKeyframePerLossEpisode) {
  KeyframeRequests k;
  EXPECT_TRUE(k.on_request(1'000 * kMs, kRtt));
  EXPECT_FALSE(k.on_request(1'010 * kMs, kRtt));  // not encoded yet
  k.on_keyframe_sent(1'030 * kMs);
  EXPECT_FALSE(k.on_request(1'040 * kMs, kRtt));  // sent before the keyframe could arrive
  const int64_t window_end = 1'030 * kMs + kRtt + KeyframeRequests::kSettleUs;
  EXPECT_FALSE(k.on_request(window_end - 1, kRtt));
  EXPECT_TRUE(k.on_request(window_end, kRtt));  // a new loss
}

TEST(KeyframeRequests, RoundTripBoundsTheWindow) {
  // (round trip reported, how long after the keyframe left a request is still stale)
  const struct {
    int64_t rtt_us;
    int64_t stale_for_us;
  } cases[] = {
      {0, KeyframeRequests::kMinRttUs + KeyframeRequests::kSettleUs},  // not measured yet
      {kRtt, kRtt + KeyframeRequests::kSettleUs},
      {60'000'000, KeyframeRequests::kMaxRttUs + KeyframeRequests::kSettleUs},
  };
  for (const auto& c : cases) {
    KeyframeRequests k;
    k.on_keyframe_sent(0);
    EXPECT_FALSE(k.on_request(c.stale_for_us - 1, c.rtt_us)) << c.rtt_us;
    EXPECT_TRUE(k.on_request(c.stale_for_us, c.rtt_us)) << c.rtt_us;
  }
}

TEST(KeyframeRequests, AKeyframeThatNeverCameFreesTheNextRequest) {
  KeyframeRequests k;
  EXPECT_TRUE(k.on_request(0, kRtt));
  EXPECT_FALSE(k.on_request(KeyframeRequests::kAskedLimitUs - 1, kRtt));
  EXPECT_TRUE(k.on_request(KeyframeRequests::kAskedLimitUs, kRtt));
}

TEST(KeyframeRequests, KeyframeSentOnAnotherThread) {
  KeyframeRequests k;
  EXPECT_TRUE(k.on_request(0, kRtt));
  std::thread sender([&] { k.on_keyframe_sent(10 * kMs); });
  sender.join();
  EXPECT_FALSE(k.on_request(20 * kMs, kRtt));
  EXPECT_TRUE(k.on_request(10 * kMs + kRtt + KeyframeRequests::kSettleUs, kRtt));
}

// The RTCP worker and the rate task both pass requests on: two threads asking
// at the same moment must let exactly one through per window (under TSan this
// also shows that nothing they share is a plain field).
TEST(KeyframeRequests, TwoThreadsAskingAtOnceLetOneThrough) {
  constexpr int kRounds = 5'000;
  constexpr int kAsksPerRound = 4;
  KeyframeRequests k;
  std::vector<std::atomic<int>> passed(kRounds);
  std::barrier round_start(2);
  auto asker = [&] {
    for (int r = 0; r < kRounds; ++r) {
      round_start.arrive_and_wait();
      const int64_t now = (r + 1) * KeyframeRequests::kAskedLimitUs;  // each round a fresh window
      for (int i = 0; i < kAsksPerRound; ++i) {
        if (k.on_request(now, kRtt)) passed[r].fetch_add(1);
      }
    }
  };
  std::thread rtcp(asker), rate(asker);
  rtcp.join();
  rate.join();
  int doubled = 0, missed = 0;
  for (auto& p : passed) {
    doubled += p.load() > 1;
    missed += p.load() == 0;
  }
  EXPECT_EQ(doubled, 0) << "rounds in which both threads' requests passed";
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace trellicast
