/*
 * Runs a packet pacer on a simulated clock and checks when each packet leaves, without sleeping.
 * Most tests build a list of timed arrivals and play it through a shared loop that jumps from
 * event to event and records departures by packet id. Ids therefore have to be distinct within a
 * test. Expected times follow from packet bits divided by the pacing rate, which is the target
 * times the multiplier.
 */
#include "congestion/pacer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace trellicast::congestion {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kMbps = 1'000'000;

Pacer make(int64_t target_bps, double multiplier = 2.5) {
  PacerConfig config;
  config.multiplier = multiplier;
  auto r = Pacer::create(config, target_bps, 0);
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Drains the pacer as a sending task would, enqueuing `arrivals` (time, packet)
// as their time comes; returns each id's departure time.
std::map<uint64_t, int64_t> drain(Pacer& pacer, std::vector<std::pair<int64_t, PacedPacket>> arrivals) {
  // `arrivals` must be sorted by time, since the loop looks no further than the next one.
  std::map<uint64_t, int64_t> left;
  size_t next = 0;
  int64_t now = 0;
  // The bound ends the loop even if the pacer keeps naming a due time without releasing a packet.
  for (int guard = 0; guard < 1'000'000; ++guard) {
    // Arrivals go in before anything is popped at the same instant, so an urgent packet competes
    // with the video already waiting.
    while (next < arrivals.size() && arrivals[next].first <= now)
      EXPECT_TRUE(pacer.enqueue(arrivals[next++].second).ok());
    while (auto p = pacer.pop(now)) left[p->id] = now;
    // INT64_MAX stands for "nothing to come". The clock moves to the nearer of the two events, and
    // the loop ends when neither is left.
    const int64_t due = pacer.next_send_us().value_or(INT64_MAX);
    const int64_t arrives = next < arrivals.size() ? arrivals[next].first : INT64_MAX;
    if (due == INT64_MAX && arrives == INT64_MAX) break;
    now = std::min(due, arrives);
  }
  return left;
}

std::vector<std::pair<int64_t, PacedPacket>> keyframe(int packets, uint32_t bytes, uint64_t first_id = 0) {
  std::vector<std::pair<int64_t, PacedPacket>> out;
  for (int i = 0; i < packets; ++i) out.push_back({0, {first_id + i, bytes, PacketKind::video}});
  return out;
}

TEST(Pacer, SpreadsAKeyframeAtTheMultipleOfTheTarget) {
  struct Case {
    int64_t target_bps;
    double multiplier;
    int packets;
  } cases[] = {{4 * kMbps, 2.5, 100}, {2 * kMbps, 2.5, 300}, {20 * kMbps, 2.5, 800}, {1 * kMbps, 1.0, 50}};
  for (const Case& c : cases) {
    Pacer pacer = make(c.target_bps, c.multiplier);
    const auto left = drain(pacer, keyframe(c.packets, 1200));
    ASSERT_EQ(left.size(), static_cast<size_t>(c.packets));
    const double pacing = static_cast<double>(c.target_bps) * c.multiplier;
    // For the first case, 100 packets of 9600 bits at 10 Mbit/s take 96 ms.
    const double expected_us = c.packets * 1200 * 8 / pacing * 1e6;
    const double took = static_cast<double>(left.rbegin()->second);
    // Only the burst allowance (a few ms) may go ahead of the line.
    EXPECT_LE(took, expected_us) << c.target_bps;
    // The last packet leaves when its turn starts, one packet time (0.96 ms) before the line ends.
    // With 5 ms of burst and 1 us for rounding, the first case may finish no earlier than 90.039
    // ms.
    EXPECT_GE(took, expected_us - 1200 * 8 / pacing * 1e6 - 5 * kMs - 1) << c.target_bps;
    // Evenly: no stretch of 10 packets leaves faster than the pacing rate.
    for (int i = 20; i + 10 < c.packets; i += 10) {
      // At 10 Mbit/s ten packets need 9.6 ms; 1 us is allowed for rounding.
      EXPECT_GE(left.at(i + 10) - left.at(i), static_cast<int64_t>(10 * 1200 * 8 / pacing * 1e6) - 1) << i;
    }
  }
}

TEST(Pacer, AudioLeavesAtOnceWhileAKeyframeDrainsAndVideoYieldsItsShare) {
  Pacer pacer = make(2 * kMbps);  // 5 Mbit/s pacing: 300 x 1200 bytes takes 576 ms
  auto arrivals = keyframe(300, 1200);
  // The audio comes at 3, 23, ... 483 ms, all of it while the 576 ms keyframe is still draining.
  for (int i = 0; i < 25; ++i)
    arrivals.push_back({i * 20 * kMs + 3 * kMs, {1000 + static_cast<uint64_t>(i), 400, PacketKind::audio}});
  // drain needs time order, and a stable sort keeps the keyframe's packets in sequence although
  // they share time 0.
  std::stable_sort(arrivals.begin(), arrivals.end(), [](auto& a, auto& b) { return a.first < b.first; });
  const auto left = drain(pacer, arrivals);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(left.at(1000 + i), i * 20 * kMs + 3 * kMs) << "audio " << i;
  // The audio bytes came out of the same budget.
  const double alone_us = 300 * 1200 * 8 / 5e6 * 1e6;
  const double audio_us = 25 * 400 * 8 / 5e6 * 1e6;
  // 576 ms for the video plus 16 ms for the audio, less 6 ms of slack: the last video packet may
  // not leave before 586 ms.
  EXPECT_GE(static_cast<double>(left.at(299)), alone_us + audio_us - 6 * kMs);
}

TEST(Pacer, RetransmissionsGoFirstAndCountAgainstTheBudget) {
  Pacer pacer = make(4 * kMbps);  // 10 Mbit/s pacing: 0.96 ms per 1200 bytes
  auto arrivals = keyframe(100, 1200);
  for (int i = 0; i < 20; ++i)
    arrivals.push_back({30 * kMs, {500 + static_cast<uint64_t>(i), 1200, PacketKind::retransmission}});
  const auto left = drain(pacer, arrivals);
  // All retransmissions leave before any video still queued at 30 ms.
  int64_t last_retransmission = 0;
  for (int i = 0; i < 20; ++i) last_retransmission = std::max(last_retransmission, left.at(500 + i));
  for (const auto& [id, t] : left) {
    // Ids under 100 are the keyframe. Packets gone by 30 ms had no retransmission to wait for.
    if (id < 100 && t > 30 * kMs) {
      EXPECT_GT(t, last_retransmission) << id;
    }
  }
  // And the keyframe ends 20 packets' time later than it would alone.
  Pacer alone = make(4 * kMbps);
  const auto alone_left = drain(alone, keyframe(100, 1200));
  // 20 packets of 0.96 ms add 19.2 ms, within 2 us.
  EXPECT_NEAR(static_cast<double>(left.at(99) - alone_left.at(99)), 20 * 960, 2);
}

TEST(Pacer, AfterIdlingOnlyTheBurstAllowanceGoesAtOnce) {
  Pacer pacer = make(4 * kMbps);  // 5 ms at 10 Mbit/s = 6250 bytes
  std::vector<std::pair<int64_t, PacedPacket>> arrivals;
  for (int i = 0; i < 20; ++i)
    arrivals.push_back({1000 * kMs, {static_cast<uint64_t>(i), 1200, PacketKind::video}});
  const auto left = drain(pacer, arrivals);
  int at_once = 0;
  for (const auto& [id, t] : left) at_once += t == 1000 * kMs;
  // Five packets use 6000 of the 6250 bytes; the remaining 250 still let one more start.
  EXPECT_EQ(at_once, 6);  // 5 whole packets of allowance, the 6th overdraws
}

TEST(Pacer, ALowerTargetSlowsWhatIsQueued) {
  Pacer pacer = make(4 * kMbps);
  for (uint64_t i = 0; i < 40; ++i) ASSERT_TRUE(pacer.enqueue({i, 1200, PacketKind::video}).ok());
  int64_t now = 0;
  std::vector<int64_t> left;
  while (left.size() < 40) {
    // The target changes when exactly 20 have left, so by then packets must be leaving singly.
    if (left.size() == 20) pacer.set_target(1 * kMbps, now);
    while (auto p = pacer.pop(now)) left.push_back(now);
    if (auto due = pacer.next_send_us()) now = *due;
  }
  // Measured well after the change: ten packets at the new 2.5 Mbit/s take 38.4 ms.
  EXPECT_NEAR(static_cast<double>(left[39] - left[29]), 10 * 1200 * 8 / 2.5e6 * 1e6, 2);
}

TEST(Pacer, ReportsAFullQueueAndBadSettings) {
  PacerConfig config;
  config.audio_capacity = 2;
  auto pacer = Pacer::create(config, kMbps, 0);
  ASSERT_TRUE(pacer.ok());
  EXPECT_TRUE(pacer->enqueue({1, 100, PacketKind::audio}).ok());
  EXPECT_TRUE(pacer->enqueue({2, 100, PacketKind::audio}).ok());
  const Status full = pacer->enqueue({3, 100, PacketKind::audio});
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().render(), "pacer queue full (2 packets)");
  // The limit is per kind: video is still accepted while audio is full. The refused packet adds
  // nothing to the totals below.
  EXPECT_TRUE(pacer->enqueue({4, 100, PacketKind::video}).ok());
  EXPECT_EQ(pacer->queued(), 3u);
  EXPECT_EQ(pacer->queued_bytes(), 300);

  // Starts from defaults again, so the zero multiplier is the sole reason for refusal.
  config = PacerConfig{};
  config.multiplier = 0;
  EXPECT_FALSE(Pacer::create(config, kMbps, 0).ok());
  EXPECT_FALSE(Pacer::create(PacerConfig{}, 0, 0).ok());
}

}  // namespace
}  // namespace trellicast::congestion
