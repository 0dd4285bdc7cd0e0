// The estimator fed synthesised feedback, open loop: traces of arrivals for
// the delay detector, and scripted REMB values and receiver reports.

#include "congestion/rate_estimator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace trellicast::congestion {
namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kMbps = 1'000'000;

RateEstimator make(int64_t floor_bps = 300'000, int64_t ceiling_bps = 10 * kMbps) {
  auto r = RateEstimator::create({floor_bps, ceiling_bps, 60});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Packets of `bytes` sent every `gap_us`; arrival(i, send) says when each
// arrives (or kLostArrival).
std::vector<PacketFeedback> stream(int count, int64_t gap_us, uint32_t bytes,
                                   const std::function<int64_t(int, int64_t)>& arrival) {
  std::vector<PacketFeedback> out;
  for (int i = 0; i < count; ++i) {
    const int64_t send = 1'000'000 + i * gap_us;
    out.push_back({send, arrival(i, send), bytes});
  }
  return out;
}

struct DetectorCase {
  const char* name;
  std::function<int64_t(int, int64_t)> arrival;
  bool may_overuse;
  bool must_overuse;
  bool must_underuse;
  bool reorders = false;
};

TEST(DelayDetector, TellsAGrowingQueueFromJitterReorderingAndClockOffsets) {
  // 1200-byte packets every 2 ms (4.8 Mbit/s) for 4 s.
  const int64_t offset = -987'654'321;
  const DetectorCase cases[] = {
      {"constant delay", [](int, int64_t s) { return s + 30 * kMs; }, false, false, false},
      {"receiver clock far off ours", [=](int, int64_t s) { return s + offset; }, false, false, false},
      {"jitter of up to 3 ms", [](int i, int64_t s) { return s + 30 * kMs + (i * 7919 % 3000); }, false,
       false, false},
      {"every 7th packet overtaken by the next two",
       [](int i, int64_t s) { return s + 30 * kMs + (i % 7 == 0 ? 5 * kMs : 0); }, false, false, false},
      // Groups are 3 packets (5 ms); every 10th group overtaken by the next.
      {"every 10th group overtaken by the next",
       [](int i, int64_t s) { return s + 30 * kMs + ((i / 3) % 10 == 0 ? 9 * kMs : 0); }, false, false, false,
       true},
      {"queue growing 10 % (link at 4.4 Mbit/s)",
       [](int, int64_t s) { return s + 30 * kMs + (s - 1'000'000) / 10; }, true, true, false},
      {"queue draining after a cut",
       [](int, int64_t s) { return s + 30 * kMs + std::max<int64_t>(0, 400 * kMs - (s - 1'000'000) / 5); },
       false, false, true},
  };
  for (const DetectorCase& c : cases) {
    DelayDetector d;
    bool overuse = false, underuse = false;
    for (const PacketFeedback& p : stream(2000, 2 * kMs, 1200, c.arrival)) {
      d.on_packet(p);
      overuse = overuse || d.usage() == Usage::overuse;
      underuse = underuse || d.usage() == Usage::underuse;
    }
    if (!c.may_overuse) {
      EXPECT_FALSE(overuse) << c.name;
    }
    if (c.must_overuse) {
      EXPECT_TRUE(overuse) << c.name;
    }
    if (c.must_underuse) {
      EXPECT_TRUE(underuse) << c.name;
    }
    EXPECT_EQ(d.reordered_groups() > 0, c.reorders) << c.name;
  }
}

TEST(DelayDetector, OverusesWithinAFewHundredMillisecondsOfTheQueueStartingToGrow) {
  DelayDetector d;
  // Steady for 2 s, then the link carries 20 % less than we send.
  const auto packets = stream(2000, 2 * kMs, 1200, [](int, int64_t s) {
    const int64_t t = s - 1'000'000;
    return s + 30 * kMs + (t > 2'000'000 ? (t - 2'000'000) / 5 : 0);
  });
  int64_t first_overuse = -1;
  for (const PacketFeedback& p : packets) {
    d.on_packet(p);
    if (first_overuse < 0 && d.usage() == Usage::overuse) first_overuse = p.send_us - 1'000'000;
  }
  ASSERT_GE(first_overuse, 2'000'000);
  EXPECT_LE(first_overuse, 2'300'000);
}

TEST(RateEstimator, RefusesBoundsThatMakeNoSense) {
  EXPECT_FALSE(RateEstimator::create({0, kMbps, 60}).ok());
  EXPECT_FALSE(RateEstimator::create({2 * kMbps, kMbps, 60}).ok());
  EXPECT_FALSE(RateEstimator::create({kMbps, 2 * kMbps, 0}).ok());
  EXPECT_EQ(RateEstimator::create({2 * kMbps, kMbps, 60}).error().render(),
            "rate bounds make no sense (floor 2000000 bit/s, ceiling 1000000 bit/s)");
  ASSERT_TRUE(RateEstimator::create({kMbps, kMbps, 60}).ok());
}

struct Step {
  int64_t at_ms;
  enum { remb, report } kind;
  double value;  // bit/s for REMB, fraction lost for a report
  int64_t want_bps;
  RateState want_state;
  bool want_congested;
};

std::string run_steps(RateEstimator& e, const std::vector<Step>& steps, FeedbackKind want_kind,
                      int64_t rtt_us = 40 * kMs) {
  std::string out;
  for (const Step& s : steps) {
    const RateEstimate& r = s.kind == Step::remb ? e.on_remb(static_cast<int64_t>(s.value), s.at_ms * kMs)
                                                 : e.on_receiver_report(s.value, rtt_us, s.at_ms * kMs);
    if (r.target_bps != s.want_bps || r.state != s.want_state || r.congested != s.want_congested ||
        r.driven_by != want_kind) {
      out += "at " + std::to_string(s.at_ms) + " ms: " + std::to_string(r.target_bps) + " " +
             to_string(r.state) + (r.congested ? " congested " : " ") + to_string(r.driven_by) + "\n";
    }
  }
  return out;
}

TEST(RateEstimator, FollowsRembWithinFloorAndCeiling) {
  RateEstimator e = make();
  const std::vector<Step> steps = {
      {0, Step::remb, 20e6, 10 * kMbps, RateState::hold, false},
      {1000, Step::remb, 6e6, 6 * kMbps, RateState::decrease, true},
      {1500, Step::remb, 6e6, 6 * kMbps, RateState::hold, true},
      {2500, Step::remb, 6.5e6, 6'500'000, RateState::increase, false},
      {3000, Step::remb, 100e3, 300'000, RateState::decrease, true},
      {4000, Step::remb, 0, 300'000, RateState::hold, false},  // a second after the cut
      {5000, Step::remb, 12e6, 10 * kMbps, RateState::increase, false},
      // Reports with no heavy loss do not lift a REMB cap, nor lower it.
      {5500, Step::remb, 3e6, 3 * kMbps, RateState::decrease, true},
      {6500, Step::report, 0.0, 3 * kMbps, RateState::hold, false},
  };
  EXPECT_EQ(run_steps(e, steps, FeedbackKind::remb), "");
}

TEST(RateEstimator, ReceiverReportsAloneCutOnlyOnHeavyLoss) {
  RateEstimator e = make();
  // Reports about once a second; RTT 40 ms, so cuts are at least 340 ms apart.
  const std::vector<Step> steps = {
      {0, Step::report, 0.0, 10 * kMbps, RateState::hold, false},
      {1000, Step::report, 0.05, 10 * kMbps, RateState::hold, false},
      {2000, Step::report, 0.09, 10 * kMbps, RateState::hold, false},
      {3000, Step::report, 0.20, 9 * kMbps, RateState::decrease, true},
      {3200, Step::report, 0.20, 9 * kMbps, RateState::hold, true},
      {4000, Step::report, 0.40, 7'200'000, RateState::decrease, true},
      {5000, Step::report, 0.05, 7'200'000, RateState::hold, false},
      {6000, Step::report, 0.01, 7'560'000, RateState::increase, false},
      {7000, Step::report, 0.01, 7'938'000, RateState::increase, false},
      {8000, Step::report, 1.00, 3'969'000, RateState::decrease, true},
      {9000, Step::report, 1.00, 1'984'500, RateState::decrease, true},
      {10000, Step::report, 1.00, 992'250, RateState::decrease, true},
      {11000, Step::report, 1.00, 496'125, RateState::decrease, true},
      {12000, Step::report, 1.00, 300'000, RateState::decrease, true},
      {13000, Step::report, 1.00, 300'000, RateState::hold, true},  // at the floor, still losing
  };
  EXPECT_EQ(run_steps(e, steps, FeedbackKind::receiver_reports), "");
}

// 8 Mbit/s into a 3 Mbit/s bottleneck with a 300 ms queue (both ways: the
// round trip is 600 ms), the encoder taking a second or two to follow each cut:
// the losses the receiver reported, a second apart. A report whose packets
// were mostly sent before the last cut took effect tells of the rate that cut
// left, and must not cut again: one cut per report interval after it.
TEST(RateEstimator, ReportedLossFromBeforeACutTookEffectDoesNotCutAgain) {
  RateEstimator e = make();
  const std::vector<Step> steps = {
      {0, Step::report, 0.0, 10 * kMbps, RateState::hold, false},
      {1000, Step::report, 0.45, 7'750'000, RateState::decrease, true},
      {2000, Step::report, 0.22, 7'750'000, RateState::hold, true},  // sent before the cut
      {3000, Step::report, 0.65, 5'231'250, RateState::decrease, true},
      {4000, Step::report, 0.84, 5'231'250, RateState::hold, true},
      {5000, Step::report, 0.41, 4'158'843, RateState::decrease, true},
      {6000, Step::report, 0.13, 4'158'843, RateState::hold, true},
      {7000, Step::report, 0.12, 3'909'312, RateState::decrease, true},
      {8000, Step::report, 0.05, 3'909'312, RateState::hold, false},
      {9000, Step::report, 0.01, 4'104'777, RateState::increase, false},
  };
  EXPECT_EQ(run_steps(e, steps, FeedbackKind::receiver_reports, 600 * kMs), "");
}

TEST(RateEstimator, TransportWideFeedbackTakesOverAndHandsBackWhenItStops) {
  RateEstimator e = make();
  EXPECT_EQ(e.estimate().driven_by, FeedbackKind::none);
  EXPECT_EQ(e.estimate().target_bps, 10 * kMbps);
  e.on_remb(8 * kMbps, 0);
  EXPECT_EQ(e.estimate().driven_by, FeedbackKind::remb);

  // 50 ms batches of a steady 4.8 Mbit/s stream with constant delay.
  int64_t now = 0;
  int64_t send = 0;
  for (int batch = 0; batch < 40; ++batch) {
    std::vector<PacketFeedback> packets;
    for (int i = 0; i < 25; ++i, send += 2 * kMs) packets.push_back({send, send + 555 * kMs, 1200});
    now = send + 40 * kMs;
    e.on_transport_feedback(packets, now);
    ASSERT_EQ(e.estimate().driven_by, FeedbackKind::transport_wide);
    // REMB still caps it.
    ASSERT_LE(e.estimate().target_bps, 8 * kMbps);
  }
  ASSERT_TRUE(e.estimate().acked_bps.has_value());
  EXPECT_NEAR(static_cast<double>(*e.estimate().acked_bps), 4.8e6, 0.1e6);

  // Feedback stops: after 2 s the REMB drives again, from where we were.
  e.on_remb(9 * kMbps, now + 1000 * kMs);
  EXPECT_EQ(e.estimate().driven_by, FeedbackKind::transport_wide);
  e.on_remb(9 * kMbps, now + 2500 * kMs);
  EXPECT_EQ(e.estimate().driven_by, FeedbackKind::remb);
  EXPECT_EQ(e.estimate().target_bps, 9 * kMbps);
}

TEST(RateEstimator, WhenTransportWideFeedbackStopsReportsCarryOnFromTheTargetItLeft) {
  RateEstimator e = make();
  // 1.5 s of a 4.8 Mbit/s stream losing every other packet.
  int64_t send = 0, now = 0;
  for (int batch = 0; batch < 24; ++batch) {
    std::vector<PacketFeedback> packets;
    for (int i = 0; i < 25; ++i, send += 2 * kMs) {
      packets.push_back({send, i % 2 ? kLostArrival : send + 30 * kMs, 1200});
    }
    now = send + 40 * kMs;
    e.on_transport_feedback(packets, now);
  }
  const int64_t left_at = e.estimate().target_bps;
  ASSERT_LT(left_at, 4 * kMbps);
  EXPECT_TRUE(e.estimate().congested);

  // Then only clean receiver reports: up 5 % a report, no jump to the ceiling.
  int64_t want = left_at;
  for (int i = 1; i <= 5; ++i) {
    e.on_receiver_report(0.0, 40 * kMs, now + (2000 + 1000 * i) * kMs);
    want = static_cast<int64_t>(static_cast<double>(want) * 1.05);
    EXPECT_EQ(e.estimate().driven_by, FeedbackKind::receiver_reports);
    EXPECT_NEAR(static_cast<double>(e.estimate().target_bps), static_cast<double>(want), 10.0) << i;
  }
}

TEST(RateEstimator, KeepsTheRoundTripFromReports) {
  RateEstimator e = make();
  EXPECT_EQ(e.estimate().rtt_us, RateEstimator::kDefaultRttUs);
  e.on_receiver_report(0, 40 * kMs, 0);
  EXPECT_EQ(e.estimate().rtt_us, 40 * kMs);
  e.on_receiver_report(0, std::nullopt, 1000 * kMs);
  EXPECT_EQ(e.estimate().rtt_us, 40 * kMs);
  // Smoothed: one slow report moves it an eighth of the way.
  e.on_receiver_report(0, 200 * kMs, 2000 * kMs);
  EXPECT_EQ(e.estimate().rtt_us, 60 * kMs);
}

// The opening second read as a probe: a start at the ceiling into a narrower
// link is cut to it within a few hundred ms, while a free link, or one just
// wide enough that only the opening keyframe queues a little, keeps the ceiling.
TEST(RateEstimator, TheOpeningFindsALinkNarrowerThanTheCeiling) {
  struct Case {
    const char* what;
    double link_bps;  // the bottleneck, a FIFO of 112 kB
    double send_bps;  // after a 120 kB keyframe at 2.5x of it
    int64_t stall_us;  // the receiver takes in nothing from 100 ms on for this long
    int64_t min_bps, max_bps;  // the target 400 ms in
  } const cases[] = {
      {"a 3 Mbit/s cap under a 10 Mbit/s start", 3e6, 10e6, 0, 2 * kMbps, 3 * kMbps},
      {"a free link", 1e9, 10e6, 0, 10 * kMbps, 10 * kMbps},
      {"a link just wider than the stream", 12e6, 8e6, 0, 10 * kMbps, 10 * kMbps},
      {"a receiver that stalls for 80 ms", 1e9, 10e6, 80 * kMs, 10 * kMbps, 10 * kMbps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RateEstimator e = make();
    const uint32_t bytes = 1200;
    const double per_byte_us = 8e6 / c.link_bps;
    double link_free_us = 0;  // when the bottleneck has sent all queued
    int64_t send = 0;
    int sent = 0;
    std::vector<PacketFeedback> batch;
    int64_t next_feedback = 50 * kMs;
    while (send < 400 * kMs) {
      const bool keyframe = sent < 100;
      const double gap_us = bytes * 8e6 / (keyframe ? 2.5 * c.send_bps : c.send_bps);
      send = static_cast<int64_t>(sent * gap_us);
      ++sent;
      const double start = std::max(static_cast<double>(send), link_free_us);
      const bool dropped = (start - send) / per_byte_us > 112'000;
      int64_t arrival = kLostArrival;
      if (!dropped) {
        link_free_us = start + bytes * per_byte_us;
        arrival = static_cast<int64_t>(link_free_us) + 20 * kMs;
        const int64_t stall_end = 100 * kMs + c.stall_us;
        if (arrival >= 100 * kMs && arrival < stall_end) arrival = stall_end;
      }
      batch.push_back({send, arrival, bytes});
      // Feedback every 50 ms about what arrived by then (and what was lost before it).
      if (send >= next_feedback) {
        std::vector<PacketFeedback> ready, later;
        for (const PacketFeedback& p : batch) {
          (p.lost() || p.arrival_us <= send ? ready : later).push_back(p);
        }
        if (!ready.empty()) e.on_transport_feedback(ready, send + 20 * kMs);
        batch = std::move(later);
        next_feedback += 50 * kMs;
      }
    }
    EXPECT_GE(e.estimate().target_bps, c.min_bps);
    EXPECT_LE(e.estimate().target_bps, c.max_bps);
  }
}

}  // namespace
}  // namespace trellicast::congestion
