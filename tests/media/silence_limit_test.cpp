#include "media/silence_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace trellicast {
namespace {

constexpr gint64 kMs = G_TIME_SPAN_MILLISECOND;

// Feeds reports spaced by `gaps` (ms) and returns the limit after the last one.
gint64 limit_after(SilenceLimit& limit, gint64& now, const std::vector<gint64>& gaps) {
  gint64 result = limit.on_report(now);
  for (gint64 g : gaps) result = limit.on_report(now += g * kMs);
  return result;
}

TEST(SilenceLimit, FollowsThePeersReportRhythm) {
  struct Case {
    const char* peer;
    std::vector<gint64> gaps_ms;
    gint64 want_ms;
  };
  const Case cases[] = {
      {"too few reports yet", {900, 1100}, 5000},
      {"about once a second", {600, 1400, 900, 1200, 1000, 500}, 2500},
      // Two receivers' reports interleaved: tiny gaps change nothing.
      {"two receivers", {3, 700, 2, 1300, 4, 800}, 2500},
      {"every few seconds", {4000, 5000, 6000, 4500}, 9000},
  };
  for (const Case& c : cases) {
    SilenceLimit limit;
    gint64 now = 1000 * kMs;
    EXPECT_EQ(limit_after(limit, now, c.gaps_ms), c.want_ms * kMs) << c.peer;
  }
}

TEST(SilenceLimit, ForgetsOldGapsAndTheOutageAcrossARestart) {
  SilenceLimit limit;
  gint64 now = 1000 * kMs;
  // A slow start, then 16 steady gaps push the long ones out.
  EXPECT_EQ(limit_after(limit, now, {4000, 4000, 4000, 4000}), 6000 * kMs);
  EXPECT_EQ(limit_after(limit, now, std::vector<gint64>(16, 1000)), 2500 * kMs);
  // The path came back after a 10 s outage: that gap is not the peer's rhythm.
  limit.restart();
  EXPECT_EQ(limit.on_report(now += 10000 * kMs), 2500 * kMs);
  EXPECT_EQ(limit.on_report(now += 1000 * kMs), 2500 * kMs);
}

}  // namespace
}  // namespace trellicast
