// The estimator in a closed loop: a sender at its own target, through the
// pacer, into a simulated bottleneck, with the receiver's feedback coming back.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "support/link_sim.h"

namespace tc_test {
namespace {

using namespace trellicast::congestion;

// Times are microseconds and rates are bits per second, so the two constants share a value but not
// a unit.
constexpr int64_t kS = 1'000'000;
constexpr int64_t kMbps = 1'000'000;

// Renders the run for a failure message, keeping samples from the first 100 ms of each half
// second. The integer division cuts the time to tenths: 1'540'000 us becomes 15, then 1.5.
std::string trace(const std::vector<LoopSample>& samples) {
  std::string out;
  for (const LoopSample& s : samples) {
    if (s.t_us % (kS / 2) >= 100'000) continue;
    out += std::to_string(s.t_us / 100'000 / 10.0).substr(0, 5) + "s cap " +
           std::to_string(s.cap_bps / 1000) + " target " + std::to_string(s.estimate.target_bps / 1000) +
           " " + to_string(s.estimate.state) + " " + to_string(s.estimate.driven_by) + " queue " +
           std::to_string(s.max_queue_delay_us / 1000) + "ms lost " + std::to_string(s.lost_packets) + "\n";
  }
  return out;
}

// Selects the half-open range from_us <= t < to_us. The result points into `samples`, so that
// vector has to outlive it and must not be resized meanwhile.
std::vector<const LoopSample*> between(const std::vector<LoopSample>& samples, int64_t from_us,
                                       int64_t to_us) {
  std::vector<const LoopSample*> out;
  for (const LoopSample& s : samples) {
    if (s.t_us >= from_us && s.t_us < to_us) out.push_back(&s);
  }
  return out;
}

// The target as a fraction of `of_bps`, which must not be zero. The cast comes before the
// division, so 1'500'000 of 2'000'000 gives 0.75 and not 0.
double share(const LoopSample& s, int64_t of_bps) {
  return static_cast<double>(s.estimate.target_bps) / of_bps;
}

struct Case {
  const char* name;
  LoopScenario scenario;
  // Empty when the trace behaves; otherwise what went wrong.
  std::function<std::string(const std::vector<LoopSample>&)> judge;
};

// Sets the ceiling to 10 Mbit/s, the figure stays_at_ceiling divides by. A scenario that changes
// the ceiling has to be judged by a function that takes the cap instead, as the 8.28 Mbit/s one
// is.
LoopScenario scenario(std::vector<CapPhase> caps, int64_t duration_us) {
  LoopScenario sc;
  sc.caps = std::move(caps);
  sc.duration_us = duration_us;
  sc.ceiling_bps = 10 * kMbps;
  return sc;
}

// Works on its own copy and returns it, so a table entry can adjust a scenario within one
// expression.
LoopScenario with(LoopScenario sc, const std::function<void(LoopScenario&)>& change) {
  change(sc);
  return sc;
}

// Stays at (or within a hair of) the ceiling for the whole run.
std::string stays_at_ceiling(const std::vector<LoopSample>& samples, double at_least, FeedbackKind kind) {
  // The first two seconds are left out as start-up. `between` excludes its upper bound, so the + 1
  // is what brings in the last sample; `samples` must not be empty.
  for (const LoopSample* s : between(samples, 2 * kS, samples.back().t_us + 1)) {
    if (share(*s, 10 * kMbps) < at_least) return "fell to " + std::to_string(s->estimate.target_bps);
    if (s->estimate.driven_by != kind) return std::string("driven by ") + to_string(s->estimate.driven_by);
  }
  return "";
}

// Reaches 70-95 % of the new cap within 5 s of a step down at `at_us`, then
// stays near it without loss.
std::string settles_under(const std::vector<LoopSample>& samples, int64_t at_us, int64_t cap_bps) {
  // One sample inside the band is enough here. For a 2 Mbit/s cap the band is 1.4 to 1.9 Mbit/s;
  // how the rate behaves afterwards is judged by the second loop.
  bool reached = false;
  for (const LoopSample* s : between(samples, at_us, at_us + 5 * kS)) {
    reached = reached || (share(*s, cap_bps) >= 0.70 && share(*s, cap_bps) <= 0.95);
  }
  if (!reached) return "never within 70-95 % of the cap in 5 s";
  int64_t sum = 0;
  // The scenario has to run more than 5 s past `at_us`, or there is nothing to average below.
  const auto after = between(samples, at_us + 5 * kS, samples.back().t_us + 1);
  for (const LoopSample* s : after) {
    // Wider than the band above, because the target keeps moving in a sawtooth: with a 2 Mbit/s
    // cap it may swing between 1.3 and 2.2 Mbit/s. The mean check then demands 1.6 Mbit/s, so a
    // target that sits near the lower edge still fails.
    if (share(*s, cap_bps) < 0.65 || share(*s, cap_bps) > 1.1) {
      return "left the cap's neighbourhood: " + std::to_string(s->estimate.target_bps);
    }
    // Loss is tolerated during the 5 s of settling, while the queue from before the step empties.
    // From then on a single lost packet fails the run.
    if (s->lost_packets > 0) return "still losing packets at " + std::to_string(s->t_us);
    sum += s->estimate.target_bps;
  }
  const double mean =
      static_cast<double>(sum) / static_cast<double>(after.size()) / static_cast<double>(cap_bps);
  if (mean < 0.8) return "uses too little of the cap: " + std::to_string(mean);
  return "";
}

// The engine's sender: the rate task tells the encoder five times a second,
// and x264 needs the better part of a second to meet a lower rate.
LoopScenario lagging(LoopScenario sc) {
  sc.encoder_period_us = 200'000;
  sc.encoder_lag_us = 400'000;
  return sc;
}

// Settles under the cap (see settles_under) without first falling far below it
// while the queue built before the cut drains.
std::string settles_without_undershoot(const std::vector<LoopSample>& samples, int64_t at_us, int64_t cap_bps) {
  // Looks at the whole run from `at_us`, including the 5 s in which settles_under accepts a dip.
  // For a 2 Mbit/s cap the limit is 1 Mbit/s. It runs first, so an undershoot is what gets
  // reported when both checks would fail.
  for (const LoopSample* s : between(samples, at_us, samples.back().t_us + 1)) {
    if (share(*s, cap_bps) < 0.5) {
      return "fell to " + std::to_string(s->estimate.target_bps) + " at " + std::to_string(s->t_us);
    }
  }
  return settles_under(samples, at_us, cap_bps);
}

// Caps of 12 and 20 Mbit/s lie above the 10 Mbit/s ceiling, so there the link does not bind and
// the target should stay up. Caps of 2 to 5 Mbit/s bind, and the target should settle just under
// them. Loss, reordering, keyframes and encoder lag are added one at a time to tell their effects
// apart.
TEST(ClosedLoop, TransportWideFeedbackTracksTheBottleneck) {
  const Case cases[] = {
      {"steady, cap above the ceiling", scenario({{0, 12 * kMbps}}, 20 * kS),
       [](const auto& s) {
         // A target at the ceiling could still hide a standing queue, so the delay is checked on
         // its own, after one second of start-up.
         for (const LoopSample* x : between(s, 1 * kS, 20 * kS)) {
           if (x->max_queue_delay_us > 50'000) return std::string("queue built up");
         }
         return stays_at_ceiling(s, 0.99, FeedbackKind::transport_wide);
       }},
      {"steady, cap 4 Mbit/s from the start", scenario({{0, 4 * kMbps}}, 30 * kS),
       [](const auto& s) { return settles_under(s, 0, 4 * kMbps); }},
      {"step down from 10 to 2 Mbit/s", scenario({{0, 12 * kMbps}, {10 * kS, 2 * kMbps}}, 30 * kS),
       [](const auto& s) { return settles_under(s, 10 * kS, 2 * kMbps); }},
      {"step down with 5 % of packets reordered",
       with(scenario({{0, 12 * kMbps}, {10 * kS, 2 * kMbps}}, 30 * kS), [](auto& sc) { sc.reorder = 0.05; }),
       [](const auto& s) { return settles_under(s, 10 * kS, 2 * kMbps); }},
      {"step down with a keyframe every 2 s",
       with(scenario({{0, 12 * kMbps}, {10 * kS, 2 * kMbps}}, 30 * kS),
            [](auto& sc) { sc.keyframe_every_us = 2 * kS; }),
       [](const auto& s) { return settles_under(s, 10 * kS, 2 * kMbps); }},
      // Keyframe bursts must not leave the detector deaf to a slow climb into
      // the cap (a queue standing full at 6 % loss otherwise).
      {"step down to 5 Mbit/s with a keyframe every 2 s",
       with(scenario({{0, 12 * kMbps}, {10 * kS, 5 * kMbps}}, 40 * kS),
            [](auto& sc) { sc.keyframe_every_us = 2 * kS; }),
       [](const auto& s) { return settles_under(s, 10 * kS, 5 * kMbps); }},
      {"cap 3 Mbit/s from the start, the encoder lagging",
       lagging(with(scenario({{0, 3 * kMbps}}, 30 * kS), [](auto& sc) { sc.ceiling_bps = 8'280'000; })),
       [](const auto& s) { return settles_without_undershoot(s, 0, 3 * kMbps); }},
      {"step down from 10 to 2 Mbit/s, the encoder lagging",
       lagging(scenario({{0, 12 * kMbps}, {10 * kS, 2 * kMbps}}, 30 * kS)),
       [](const auto& s) { return settles_without_undershoot(s, 10 * kS, 2 * kMbps); }},
      {"random 2 % loss without congestion",
       with(scenario({{0, 20 * kMbps}}, 30 * kS), [](auto& sc) { sc.random_loss = 0.02; }),
       [](const auto& s) { return stays_at_ceiling(s, 0.8, FeedbackKind::transport_wide); }},
      {"random 5 % loss without congestion holds",
       with(scenario({{0, 20 * kMbps}}, 30 * kS), [](auto& sc) { sc.random_loss = 0.05; }),
       [](const auto& s) { return stays_at_ceiling(s, 0.8, FeedbackKind::transport_wide); }},
      {"10 % of packets reordered without congestion",
       with(scenario({{0, 20 * kMbps}}, 30 * kS), [](auto& sc) { sc.reorder = 0.10; }),
       [](const auto& s) { return stays_at_ceiling(s, 0.9, FeedbackKind::transport_wide); }},
  };
  // Each scenario is simulated from scratch. The verdict is compared with the empty string, so a
  // failure shows the reason, the case and the trace together.
  for (const Case& c : cases) {
    const auto samples = run_closed_loop(c.scenario);
    const std::string verdict = c.judge(samples);
    EXPECT_EQ(verdict, "") << c.name << "\n" << trace(samples);
  }
}

// The cap is lifted at several points of the sawtooth under it.
TEST(ClosedLoop, RecoversMostOfTheCeilingWithin15sOfACapBeingLifted) {
  // The lift times are 1.5 s apart so that the target is caught at different heights. The run goes
  // on for 20 s after each lift: 15 s to recover and 5 s to prove that the rate holds.
  for (int64_t lift_ms : {20'000, 21'500, 23'000, 24'500, 26'000}) {
    const int64_t lift = lift_ms * 1000;
    const auto samples = run_closed_loop(
        scenario({{0, 12 * kMbps}, {10 * kS, 2 * kMbps}, {lift, 20 * kMbps}}, lift + 20 * kS));
    const LoopSample* reached = nullptr;
    for (const LoopSample* s : between(samples, lift, lift + 15 * kS)) {
      // Keeps the first sample at 9 Mbit/s or more; a null pointer after the loop means the target
      // did not get there in time.
      if (!reached && share(*s, 10 * kMbps) >= 0.9) reached = s;
    }
    EXPECT_NE(reached, nullptr) << "lifted at " << lift_ms << " ms\n" << trace(samples);
    // Touching 90 % once is not enough: each sample of the last five seconds has to stay there.
    // This window begins where the previous one ends, so no sample is counted in both.
    for (const LoopSample* s : between(samples, lift + 15 * kS, lift + 20 * kS)) {
      EXPECT_GE(share(*s, 10 * kMbps), 0.9) << "lifted at " << lift_ms << " ms, at " << s->t_us;
    }
  }
}

// Without per-packet arrival times the estimator has loss to go by, so the step down is judged
// more loosely here than with transport-wide feedback: no settling band and no ban on later loss.
TEST(ClosedLoop, ReceiverReportsAloneBoundTheRateByLoss) {
  const Case cases[] = {
      {"no loss: stays at the ceiling",
       with(scenario({{0, 20 * kMbps}}, 20 * kS),
            [](auto& sc) { sc.feedback = LoopFeedback::receiver_reports; }),
       [](const auto& s) { return stays_at_ceiling(s, 1.0, FeedbackKind::receiver_reports); }},
      {"random 2 % loss: stays near the ceiling",
       with(scenario({{0, 20 * kMbps}}, 20 * kS),
            [](auto& sc) {
              sc.feedback = LoopFeedback::receiver_reports;
              sc.random_loss = 0.02;
            }),
       [](const auto& s) { return stays_at_ceiling(s, 0.8, FeedbackKind::receiver_reports); }},
      {"step down to 2 Mbit/s: heavy loss walks the rate down, then it holds",
       with(scenario({{0, 12 * kMbps}, {10 * kS, 2 * kMbps}}, 30 * kS),
            [](auto& sc) { sc.feedback = LoopFeedback::receiver_reports; }),
       [](const auto& s) {
         // Two limits on the same step: within 10 s some sample must come down to 2.4 Mbit/s, and
         // over the full 20 s none may drop under 1 Mbit/s.
         bool below = false;
         for (const LoopSample* x : between(s, 10 * kS, 20 * kS))
           below = below || share(*x, 2 * kMbps) <= 1.2;
         if (!below) return std::string("still above 1.2 x the cap 10 s after the step");
         for (const LoopSample* x : between(s, 10 * kS, 30 * kS)) {
           if (share(*x, 2 * kMbps) < 0.5) return "collapsed to " + std::to_string(x->estimate.target_bps);
         }
         // The other returns are std::string, and a lambda deduces a single return type, so a bare
         // "" would not compile here.
         return std::string();
       }},
  };
  for (const Case& c : cases) {
    const auto samples = run_closed_loop(c.scenario);
    EXPECT_EQ(c.judge(samples), "") << c.name << "\n" << trace(samples);
  }
}

TEST(ClosedLoop, WithoutAnyFeedbackTheTargetStaysAtTheCeiling) {
  // The cap drops to 2 Mbit/s after 5 s, but no feedback carries that back to the sender, so the
  // target must not react. ASSERT ends the test at the first deviation instead of repeating it for
  // later samples.
  LoopScenario sc = scenario({{0, 12 * kMbps}, {5 * kS, 2 * kMbps}}, 15 * kS);
  sc.feedback = LoopFeedback::none;
  for (const LoopSample& s : run_closed_loop(sc)) {
    ASSERT_EQ(s.estimate.target_bps, 10 * kMbps) << s.t_us;
    ASSERT_EQ(s.estimate.driven_by, FeedbackKind::none);
    ASSERT_FALSE(s.estimate.congested);
  }
}

}  // namespace
}  // namespace tc_test
