/*
 * Steps a simulated clock from one due event to the next, without real waiting: each turn takes
 * the earliest pending time and runs whatever is due then in a fixed order. Feedback that has
 * arrived updates the estimator and the pacer first, so frames made and packets released at that
 * instant already follow the new target. The link decides a packet's fate as it leaves the pacer,
 * but that fate sits in a log of sent packets and reaches the estimator only through feedback
 * built later, one propagation delay after that.
 */
#include "support/link_sim.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>

#include "congestion/pacer.h"

namespace tc_test {

using namespace trellicast::congestion;

std::optional<int64_t> LinkSim::send(int64_t send_us, uint32_t size_bytes) {
  // Both draws always happen, so a run's fate does not depend on the queue.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double loss_draw = unit(rng_);
  const double reorder_draw = unit(rng_);

  const double rate_bytes_per_us = static_cast<double>(config_.rate_bps) / 8 / 1e6;
  const double now = static_cast<double>(send_us);
  // busy_until_us_ is when the last accepted byte leaves the bottleneck, so the time left times
  // the rate is what is queued. At 10 Mbit/s (1.25 bytes per µs), 8,000 µs of backlog is 10,000
  // bytes.
  const double backlog_bytes = std::max(0.0, busy_until_us_ - now) * rate_bytes_per_us;
  const double limit_bytes = static_cast<double>(config_.queue_limit_us) * rate_bytes_per_us;
  // A packet refused here leaves busy_until_us_ alone and takes no link time, while one lost at
  // random below has already used its share and delays those behind it.
  if (backlog_bytes + size_bytes > limit_bytes) return std::nullopt;
  busy_until_us_ = std::max(busy_until_us_, now) + size_bytes / rate_bytes_per_us;
  if (loss_draw < config_.random_loss) return std::nullopt;
  double arrival = busy_until_us_ + static_cast<double>(config_.propagation_us);
  // Only this packet is late: busy_until_us_ stays as it was, so packets sent after it can
  // overtake it.
  if (reorder_draw < config_.reorder) arrival += static_cast<double>(config_.reorder_extra_us);
  return static_cast<int64_t>(arrival);
}

int64_t LinkSim::queue_delay_us(int64_t now_us) const {
  return static_cast<int64_t>(std::max(0.0, busy_until_us_ - static_cast<double>(now_us)));
}

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kFrameUs = 1'000'000 / 60;
constexpr int64_t kAudioUs = 20'000;
constexpr uint32_t kAudioBytes = 200;
// 80,000 bit/s. The product before the division is 32-bit unsigned, which holds for payloads up to
// 536 bytes.
constexpr int64_t kAudioBps = kAudioBytes * 8 * 1'000'000 / kAudioUs;
constexpr uint32_t kMaxPayload = 1200;
constexpr uint32_t kOverhead = 40;
// About 16 feedback messages a second, arrival times in 250 µs steps.
constexpr int64_t kFeedbackUs = 62'500;
constexpr int64_t kArrivalStepUs = 250;
constexpr int64_t kReportUs = 1'000'000;
constexpr int64_t kSampleUs = 100'000;
// The receiver's clock is not ours.
constexpr int64_t kReceiverClockOffsetUs = 7'777'777;

struct Sent {
  int64_t send_us;
  std::optional<int64_t> arrival_us;
  uint32_t size;
  bool reported = false;
};

// `report` selects what counts: `loss` for a receiver report, `batch` for transport feedback.
struct Delivery {
  int64_t at_us;
  bool report;
  double loss;
  std::vector<PacketFeedback> batch;
};

template <typename T>
T must(trellicast::Result<T> r) {
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

}  // namespace

std::vector<LoopSample> run_closed_loop(const LoopScenario& sc) {
  RateEstimator est = must(RateEstimator::create({sc.floor_bps, sc.ceiling_bps, 60}));
  Pacer pacer = must(Pacer::create({}, est.estimate().target_bps, 0));
  size_t phase = 0;
  LinkSim link({sc.caps.at(0).cap_bps, sc.queue_limit_us, sc.propagation_us, sc.random_loss, sc.reorder,
                8'000, sc.seed});

  std::vector<Sent> sent;
  size_t first_unreported = 0;
  size_t first_unknown_for_report = 0;
  std::deque<Delivery> deliveries;
  std::vector<LoopSample> samples;
  LoopSample period;

  int64_t next_frame = 0, next_audio = 0, next_feedback = kFeedbackUs, next_report = kReportUs;
  int64_t next_sample = kSampleUs, next_keyframe = sc.keyframe_every_us > 0 ? 0 : kNever;
  int64_t next_encoder_update = 0;
  double told_bps = 0, encoder_bps = -1;

  for (;;) {
    const int64_t pace_at = pacer.next_send_us().value_or(kNever);
    const int64_t deliver_at = deliveries.empty() ? kNever : deliveries.front().at_us;
    const int64_t t =
        std::min({next_frame, next_audio, pace_at, next_feedback, next_report, next_sample, deliver_at});
    // An event exactly at duration_us does not run, so 20 s gives 199 samples, the last at 19.9 s.
    if (t >= sc.duration_us) break;

    // Moves through several phases if more than one has begun, so caps must be in order of
    // from_us. The first applies from the start whatever its from_us.
    while (phase + 1 < sc.caps.size() && sc.caps[phase + 1].from_us <= t)
      link.set_rate(sc.caps[++phase].cap_bps);

    // The front is the earliest, since each delivery is queued at the current time plus the same
    // propagation delay.
    while (!deliveries.empty() && deliveries.front().at_us <= t) {
      const Delivery& d = deliveries.front();
      if (d.report) {
        est.on_receiver_report(d.loss, 2 * sc.propagation_us + 1'000, t);
      } else {
        est.on_transport_feedback(d.batch, t);
      }
      pacer.set_target(est.estimate().target_bps, t);
      deliveries.pop_front();
    }

    if (t >= next_frame) {
      if (t >= next_encoder_update) {
        told_bps = static_cast<double>(std::max<int64_t>(est.estimate().target_bps - kAudioBps, 50'000));
        // With no period this is t itself, so the next frame passes the test again.
        next_encoder_update = sc.encoder_period_us > 0 ? t + sc.encoder_period_us : t;
        if (encoder_bps < 0) encoder_bps = told_bps;
      }
      // A first-order lag: with a 100,000 µs time constant, a frame of 16,666 µs closes about 15%
      // of the gap to the told rate.
      encoder_bps = sc.encoder_lag_us > 0
                        ? encoder_bps + (told_bps - encoder_bps) *
                                            (1 - std::exp(-static_cast<double>(kFrameUs) / sc.encoder_lag_us))
                        : told_bps;
      const auto video_bps = static_cast<int64_t>(encoder_bps);
      int64_t bytes = video_bps / 8 * kFrameUs / 1'000'000;
      if (t >= next_keyframe) {
        bytes *= 5;
        next_keyframe += sc.keyframe_every_us;
      }
      // Rounds up: 2 Mbit/s gives 4,166 bytes a frame, so 4 packets of 1,041 bytes plus overhead.
      // Zero bytes give no packets, and the division by `packets` is then not reached.
      const int64_t packets = (bytes + kMaxPayload - 1) / kMaxPayload;
      for (int64_t i = 0; i < packets; ++i) {
        (void)pacer.enqueue({0, static_cast<uint32_t>(bytes / packets) + kOverhead, PacketKind::video});
      }
      next_frame += kFrameUs;
    }
    if (t >= next_audio) {
      (void)pacer.enqueue({0, kAudioBytes + kOverhead, PacketKind::audio});
      next_audio += kAudioUs;
    }
    while (auto p = pacer.pop(t)) {
      // Read before send(), so the packet's own transmission time is not counted.
      period.max_queue_delay_us = std::max(period.max_queue_delay_us, link.queue_delay_us(t));
      period.sent_bytes += p->size_bytes;
      const std::optional<int64_t> arrival = link.send(t, p->size_bytes);
      if (!arrival) ++period.lost_packets;
      sent.push_back({t, arrival, p->size_bytes});
    }

    if (t >= next_feedback) {
      next_feedback += kFeedbackUs;
      if (sc.feedback == LoopFeedback::transport_wide) {
        // A receiver notices a gap only when something later arrives. If 0 and 2 arrived and 1 and
        // 3 were dropped, this batch covers 0 to 2 with 1 as lost, and 3 waits for a later
        // arrival.
        size_t highest_arrived = 0;
        bool any = false;
        for (size_t i = first_unreported; i < sent.size(); ++i) {
          if (sent[i].arrival_us && *sent[i].arrival_us <= t) {
            highest_arrived = i;
            any = true;
          }
        }
        Delivery d{t + sc.propagation_us, false, 0, {}};
        for (size_t i = first_unreported; any && i <= highest_arrived; ++i) {
          Sent& s = sent[i];
          if (s.reported) continue;
          if (s.arrival_us && *s.arrival_us > t) continue;  // overtaken; comes in a later batch
          s.reported = true;
          // The offset goes on before rounding down: an arrival at 25,100 becomes 7,802,877 and is
          // reported as 7,802,750.
          const int64_t arrival =
              s.arrival_us ? (*s.arrival_us + kReceiverClockOffsetUs) / kArrivalStepUs * kArrivalStepUs
                           : kLostArrival;
          d.batch.push_back({s.send_us, arrival, s.size});
        }
        while (first_unreported < sent.size() && sent[first_unreported].reported) ++first_unreported;
        if (!d.batch.empty()) deliveries.push_back(std::move(d));
      }
    }
    if (t >= next_report) {
      next_report += kReportUs;
      if (sc.feedback == LoopFeedback::receiver_reports) {
        int64_t total = 0, lost = 0;
        size_t i = first_unknown_for_report;
        for (; i < sent.size(); ++i) {
          const Sent& s = sent[i];
          // A dropped packet has no arrival time, so it counts as lost once the propagation delay
          // has passed since it was sent. Stopping at the first undecided packet puts each packet
          // in at most one report.
          const bool known = s.arrival_us ? *s.arrival_us <= t : s.send_us + sc.propagation_us <= t;
          if (!known) break;
          ++total;
          if (!s.arrival_us) ++lost;
        }
        first_unknown_for_report = i;
        deliveries.push_back(
            {t + sc.propagation_us, true, total ? static_cast<double>(lost) / total : 0.0, {}});
      }
    }
    if (t >= next_sample) {
      next_sample += kSampleUs;
      period.t_us = t;
      period.cap_bps = sc.caps[phase].cap_bps;
      period.estimate = est.estimate();
      samples.push_back(period);
      period = LoopSample{};
    }
  }
  return samples;
}

}  // namespace tc_test
