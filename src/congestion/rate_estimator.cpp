/*
 * Three kinds of feedback each move a bound of their own: transport-wide batches the delay rate
 * and the loss bound, REMB its cap, receiver reports the loss bound. Every feedback call starts
 * with note_time, which must see the state before the call changes it, and ends in publish, which
 * makes the lowest bound in force the target. A drop found there is remembered, and later calls
 * use it to tell loss that the cut has already answered from new loss. The class does no locking,
 * so callers must serialize their calls.
 */
#include "congestion/rate_estimator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace trellicast::congestion {

const char* to_string(RateState s) {
  switch (s) {
    case RateState::hold:
      return "hold";
    case RateState::increase:
      return "increase";
    case RateState::decrease:
      return "decrease";
  }
  return "?";
}

const char* to_string(FeedbackKind k) {
  switch (k) {
    case FeedbackKind::none:
      return "none";
    case FeedbackKind::receiver_reports:
      return "receiver-reports";
    case FeedbackKind::remb:
      return "remb";
    case FeedbackKind::transport_wide:
      return "transport-wide";
  }
  return "?";
}

// Keeps a slow mean of the rates at which cuts happened, and their variance relative to that mean.
// From a mean of 4000, a cut at 3000 moves it to 3950; the variance term then exceeds its limit
// and is held at 2.5.
void RateEstimator::LinkCapacity::on_cut(double kbps) {
  constexpr double kAlpha = 0.05;
  if (!known) {
    mean_kbps = kbps;
    known = true;
  } else {
    mean_kbps = (1 - kAlpha) * mean_kbps + kAlpha * kbps;
  }
  // Keeps the division below sound when the mean is near zero.
  const double norm = std::max(mean_kbps, 1.0);
  var = (1 - kAlpha) * var + kAlpha * (mean_kbps - kbps) * (mean_kbps - kbps) / norm;
  var = std::clamp(var, 0.4, 2.5);
}

double RateEstimator::LinkCapacity::deviation_kbps() const {
  // Multiplying by the mean undoes the normalisation in on_cut: 2.5 at 3950 kbit/s gives about 99
  // kbit/s.
  return std::sqrt(var * mean_kbps);
}

Result<RateEstimator> RateEstimator::create(const RateEstimatorConfig& config) {
  if (config.floor_bps <= 0 || config.ceiling_bps < config.floor_bps) {
    return Error(fmt::format("rate bounds make no sense (floor {} bit/s, ceiling {} bit/s)", config.floor_bps,
                             config.ceiling_bps));
  }
  if (!(config.frame_rate > 0))
    return Error(fmt::format("frame rate must be positive ({})", config.frame_rate));
  return RateEstimator(config);
}

RateEstimator::RateEstimator(const RateEstimatorConfig& config)
    : config_(config),
      delay_rate_bps_(static_cast<double>(config.ceiling_bps)),
      loss_bound_bps_(static_cast<double>(config.ceiling_bps)) {
  estimate_.target_bps = config.ceiling_bps;
  estimate_.rtt_us = kDefaultRttUs;
}

int64_t RateEstimator::clamp_rate(double bps) const {
  return std::clamp(static_cast<int64_t>(bps), config_.floor_bps, config_.ceiling_bps);
}

bool RateEstimator::transport_active(int64_t now_us) const {
  // This turns false merely by time passing, so the same call can give different answers before
  // and after last_transport_us_ is stamped.
  return seen_transport_ && now_us - last_transport_us_ <= kTransportStaleUs;
}

const RateEstimate& RateEstimator::on_transport_feedback(std::span<const PacketFeedback> packets,
                                                         int64_t now_us) {
  note_time(now_us);
  if (!transport_active(now_us)) {
    // (Re)starting: the delay controller takes over from wherever we are.
    delay_rate_bps_ = static_cast<double>(estimate_.target_bps);
    aimd_started_ = false;
    aimd_state_ = RateState::hold;
    reset_loss_window(now_us);
    send_lead_us_.reset();
    cut_effective_send_us_.reset();
  }
  // Stamped only after the restart check above; done earlier, transport_active would be true and
  // the old controller state would carry over.
  seen_transport_ = true;
  last_transport_us_ = now_us;

  int64_t newest_send_us = std::numeric_limits<int64_t>::min();
  // Lost packets count here too, as their send times are known.
  for (const PacketFeedback& p : packets) newest_send_us = std::max(newest_send_us, p.send_us);
  if (!packets.empty()) {
    // The lead joins the sender's clock to ours and includes the feedback's travel time. The
    // smallest one seen is kept, being the least inflated by queues. An empty batch has no newest
    // packet, hence the guard.
    const int64_t lead = now_us - newest_send_us;
    send_lead_us_ = send_lead_us_ ? std::min(*send_lead_us_, lead) : lead;
  }

  bool any_received = false;
  for (const PacketFeedback& p : packets) {
    // Loss among packets sent before the last cut took effect was answered by that cut.
    if (!cut_effective_send_us_ || p.send_us >= *cut_effective_send_us_) count_for_loss(p);
    if (p.lost()) continue;
    any_received = true;
    acked_.on_received(p.arrival_us, p.size_bytes);
    detector_.on_packet(p);
  }
  // Nothing new arrived (nothing sent, or all lost): no evidence to climb on.
  if (any_received) update_delay_rate(now_us);
  if (!opening_.done) check_opening(packets, now_us);

  // Both enough packets and enough time are needed, so neither a short burst nor a handful of
  // packets decides the loss.
  if (window_packets_ >= kLossMinPackets && now_us - window_start_us_ >= kLossMinWindowUs) {
    const int64_t span_us = std::max<int64_t>(window_last_send_us_ - window_first_send_us_, 1'000);
    // 120,000 bytes sent over 200 ms make 4.8 Mbit/s. The span is at least 1 ms, so packets with
    // equal send times do not divide by zero.
    const double sent_bps = static_cast<double>(window_bytes_) * 8e6 / static_cast<double>(span_us);
    // A cut may follow directly, because packets sent before the last cut took effect were never
    // counted.
    on_loss_sample(static_cast<double>(window_lost_) / window_packets_, sent_bps, now_us, true);
    reset_loss_window(now_us);
  }
  return publish(now_us);
}

const RateEstimate& RateEstimator::on_remb(int64_t bitrate_bps, int64_t now_us) {
  note_time(now_us);
  // A negative figure is ignored, but publish still runs and refreshes what depends on time.
  if (bitrate_bps >= 0) remb_bps_ = bitrate_bps;
  return publish(now_us);
}

const RateEstimate& RateEstimator::on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us,
                                                      int64_t now_us) {
  note_time(now_us);
  if (rtt_us && *rtt_us > 0) {
    const int64_t sample = std::min<int64_t>(*rtt_us, 5'000'000);
    // The first sample replaces the default outright; later ones weigh an eighth, so 100 ms
    // followed by a sample of 180 gives 110.
    estimate_.rtt_us = rtt_known_ ? (estimate_.rtt_us * 7 + sample) / 8 : sample;
    rtt_known_ = true;
  }
  seen_reports_ = true;
  // Transport-wide feedback counts every packet; a report's fraction is coarser.
  if (!transport_active(now_us)) {
    // A report covers what was sent between the last one and this, a round
    // trip earlier. Heavy loss there answers for a cut only when most of that
    // was sent after the last cut took effect: otherwise the loss is of the
    // rate that cut already left (the sender and the queue take a while).
    const int64_t since = last_report_us_ ? now_us - *last_report_us_ : kReportIntervalUs;
    const int64_t sent_after_cut = now_us - estimate_.rtt_us - (last_cut_us_ + kCutTakesEffectUs);
    // At least half the interval must lie after the cut took effect: 500 ms when reports are 1 s
    // apart.
    const bool may_cut = !any_cut_ || 2 * sent_after_cut >= since;
    on_loss_sample(std::clamp(fraction_lost, 0.0, 1.0),
                   std::max(report_peak_bps_, static_cast<double>(estimate_.target_bps)), now_us, may_cut);
  }
  last_report_us_ = now_us;
  // Cleared after the sample used it; publish below then opens the next interval's peak with the
  // target in force.
  report_peak_bps_ = 0;
  return publish(now_us);
}

// Compares with the answer from the previous call to catch the moment the transport feedback goes
// stale. publish drops the delay bound from then on, so without lowering the loss bound here the
// target could leap up.
void RateEstimator::note_time(int64_t now_us) {
  const bool transport = transport_active(now_us);
  if (transport_was_active_ && !transport && !remb_bps_) {
    // Transport-wide feedback stopped: reports carry on from where it left us.
    loss_bound_bps_ = std::min(loss_bound_bps_, static_cast<double>(estimate_.target_bps));
  }
  transport_was_active_ = transport;
}

void RateEstimator::count_for_loss(const PacketFeedback& p) {
  ++window_packets_;
  // Lost packets add their size as well, since this measures what was sent, not what arrived.
  window_bytes_ += p.size_bytes;
  if (window_packets_ == 1) window_first_send_us_ = p.send_us;
  window_last_send_us_ = std::max(window_last_send_us_, p.send_us);
  if (p.lost()) ++window_lost_;
}

void RateEstimator::reset_loss_window(int64_t now_us) {
  window_packets_ = 0;
  window_lost_ = 0;
  window_bytes_ = 0;
  window_first_send_us_ = 0;
  window_last_send_us_ = 0;
  // The window's age runs on our clock, while its first and last send times are on the sender's;
  // the two are not to be mixed.
  window_start_us_ = now_us;
}

void RateEstimator::update_delay_rate(int64_t now_us) {
  // The first update after a start has no elapsed time and so does not climb, and a long silence
  // counts for no more than the maximum gap.
  const int64_t dt_us = aimd_started_ ? std::clamp<int64_t>(now_us - last_aimd_us_, 0, kMaxUpdateGapUs) : 0;
  aimd_started_ = true;
  last_aimd_us_ = now_us;
  const std::optional<int64_t> acked = acked_.bps();
  estimate_.acked_bps = acked;

  switch (detector_.usage()) {
    case Usage::overuse:
      aimd_state_ = RateState::decrease;
      break;
    case Usage::underuse:
      aimd_state_ = RateState::hold;
      break;
    case Usage::normal:
      // A hold lasts only until the next normal verdict, which starts the climb in this same
      // update.
      if (aimd_state_ == RateState::hold) aimd_state_ = RateState::increase;
      break;
  }

  const double current = delay_rate_bps_;
  if (aimd_state_ == RateState::increase) {
    // Receiving more than the remembered capacity allows means the link has changed, so the
    // estimate is dropped and the climb is multiplicative again.
    if (acked && capacity_.known && *acked / 1000.0 > capacity_.upper_kbps()) capacity_ = LinkCapacity{};
    const double dt_s = static_cast<double>(dt_us) / 1e6;
    double next;
    if (capacity_.known) {
      const double bits_per_frame = current / config_.frame_rate;
      const double packets = std::max(1.0, std::ceil(bits_per_frame / (kPacketBytes * 8)));
      // Near a known capacity the rate grows linearly, by the largest of three slopes. The last
      // adds about one average packet per response time: 10,000 bits with 200 ms give 50,000 bit/s
      // each second.
      const double per_second =
          std::max({static_cast<double>(kMinAdditiveBpsPerSecond), current * kNearCapacityIncreasePerSecond,
                    (bits_per_frame / packets) * 1e6 / static_cast<double>(response_us())});
      next = current + per_second * dt_s;
    } else {
      // The exponent makes the growth independent of how often feedback comes: two steps of 50 ms
      // equal one of 100 ms.
      next = current * std::pow(1.0 + kMultiplicativeIncreasePerSecond, dt_s);
    }
    // The climb may not run far ahead of what is really delivered. The inner max keeps this cap
    // from turning an increase into a cut.
    if (acked) next = std::min(next, std::max(current, kAckedHeadroom * *acked + kAckedHeadroomBps));
    delay_rate_bps_ = next;
  } else if (aimd_state_ == RateState::decrease) {
    // One cut per response time, since its effect is not visible sooner; a delivered rate below
    // half the current one is reason enough not to wait.
    const bool may_cut =
        !delay_cut_ || now_us - last_delay_cut_us_ >= response_us() || (acked && *acked < current / 2);
    if (may_cut) {
      if (acked) {
        cut_to_acked(static_cast<double>(*acked), now_us);
      } else {
        delay_rate_bps_ = current * kDecreaseFactor;
        last_delay_cut_us_ = now_us;
        delay_cut_ = true;
      }
    }
    // Decrease lasts a single update, whether or not a cut was allowed, so cutting again takes a
    // new overuse verdict.
    aimd_state_ = RateState::hold;
  }
  delay_rate_bps_ = static_cast<double>(clamp_rate(delay_rate_bps_));
}

void RateEstimator::cut_to_acked(double acked_bps, int64_t now_us) {
  const double kbps = acked_bps / 1000.0;
  // A cut well below the remembered capacity belongs to a different link state; averaging it in
  // would only drag the mean slowly, so learning starts over.
  if (capacity_.known && kbps < capacity_.lower_kbps()) capacity_ = LinkCapacity{};
  capacity_.on_cut(kbps);
  // The min means that a delivered rate above the present one cannot raise it here.
  delay_rate_bps_ = std::min(delay_rate_bps_, kDecreaseFactor * acked_bps);
  last_delay_cut_us_ = now_us;
  delay_cut_ = true;
}

// Looks for a link that is too narrow for the starting rate, before the first cut. Each rate is
// taken over a span of one clock, so the offset between the clocks drops out: 120,000 bytes sent
// in 100 ms are 9.6 Mbit/s, and 96,000 arriving over 200 ms are 3.84. Totals grow over the batches
// and are judged again on each, until there is a cut or the span reaches its maximum.
void RateEstimator::check_opening(std::span<const PacketFeedback> packets, int64_t now_us) {
  if (any_cut_) {
    opening_.done = true;
    return;
  }
  Opening& o = opening_;
  for (const PacketFeedback& p : packets) {
    if (o.packets == 0) o.first_send_us = o.last_send_us = p.send_us;
    o.first_send_us = std::min(o.first_send_us, p.send_us);
    o.last_send_us = std::max(o.last_send_us, p.send_us);
    ++o.packets;
    o.sent_bytes += p.size_bytes;
    if (p.lost()) {
      ++o.lost;
      continue;
    }
    if (o.received_bytes == 0) o.first_arrival_us = o.last_arrival_us = p.arrival_us;
    o.first_arrival_us = std::min(o.first_arrival_us, p.arrival_us);
    o.last_arrival_us = std::max(o.last_arrival_us, p.arrival_us);
    o.received_bytes += p.size_bytes;
  }
  const int64_t send_span = o.last_send_us - o.first_send_us;
  const int64_t arrival_span = o.last_arrival_us - o.first_arrival_us;
  // The arrival span must also be positive because it is a divisor below.
  if (o.packets < kOpeningMinPackets || send_span < kOpeningMinSpanUs || arrival_span <= 0) return;
  const double sent_bps = static_cast<double>(o.sent_bytes) * 8e6 / static_cast<double>(send_span);
  const double arrived_bps = static_cast<double>(o.received_bytes) * 8e6 / static_cast<double>(arrival_span);
  // Slow arrival alone is not enough; a minimum share of loss must confirm it.
  if (arrived_bps < kOpeningLimitShare * sent_bps && o.lost >= kOpeningMinLoss * o.packets) {
    cut_to_acked(arrived_bps, now_us);
    delay_rate_bps_ = static_cast<double>(clamp_rate(delay_rate_bps_));
    aimd_state_ = RateState::hold;
    o.done = true;
  } else if (send_span >= kOpeningMaxSpanUs) {
    o.done = true;
  }
}

void RateEstimator::on_loss_sample(double fraction, double sent_bps, int64_t now_us, bool may_cut) {
  const double target = static_cast<double>(estimate_.target_bps);
  // Stays set until the next loss sample, and publish reports congestion as long as it is.
  heavy_loss_ = fraction > kLossHigh;
  estimate_.loss = fraction;
  if (fraction > kLossHigh) {
    if (!may_cut) {
      // The loss may belong to the rate before the cut, so the bound only stops any climb above
      // the present target.
      loss_bound_bps_ = std::min(loss_bound_bps_, target);
    } else if (!loss_cut_ || now_us - last_loss_cut_us_ >= estimate_.rtt_us + kLossDecreaseExtraUs) {
      // Cut from the rate the loss happened at: a cut the delay controller
      // already made for the same queue is not made twice.
      loss_bound_bps_ = std::min(loss_bound_bps_, sent_bps * (1.0 - fraction / 2));
      last_loss_cut_us_ = now_us;
      loss_cut_ = true;
    }
  } else if (fraction >= kLossLow) {
    loss_bound_bps_ = std::min(loss_bound_bps_, target);
  } else if (transport_active(now_us)) {
    // The delay controller paces the climb; loss only has to stay out of its way.
    loss_bound_bps_ = static_cast<double>(config_.ceiling_bps);
  } else {
    // Without the delay controller this is the climb itself, one step for each report with little
    // loss.
    loss_bound_bps_ = std::max(loss_bound_bps_, target) * (1.0 + kLossIncrease);
  }
  loss_bound_bps_ = static_cast<double>(clamp_rate(loss_bound_bps_));
}

const RateEstimate& RateEstimator::publish(int64_t now_us) {
  const bool transport = transport_active(now_us);
  double bound = static_cast<double>(config_.ceiling_bps);
  if (transport) bound = std::min(bound, delay_rate_bps_);
  if (remb_bps_) bound = std::min(bound, static_cast<double>(*remb_bps_));
  bound = std::min(bound, loss_bound_bps_);
  // A REMB below the floor still yields the floor, as the clamp comes after the bounds are
  // combined.
  const int64_t target = clamp_rate(bound);
  // The delay controller climbs from the actual target, not from a figure
  // another bound is holding down.
  if (transport) delay_rate_bps_ = std::min(delay_rate_bps_, static_cast<double>(target));

  const int64_t previous = estimate_.target_bps;
  estimate_.state = target < previous   ? RateState::decrease
                    : target > previous ? RateState::increase
                                        : RateState::hold;
  if (target < previous) {
    last_cut_us_ = now_us;
    any_cut_ = true;
    if (transport && send_lead_us_) {
      // Until packets sent at the new rate come back, feedback tells of the old one.
      cut_effective_send_us_ = now_us - *send_lead_us_ + kCutTakesEffectUs;
      reset_loss_window(now_us);
    }
  }
  estimate_.target_bps = target;
  estimate_.delay_bps = transport ? static_cast<int64_t>(delay_rate_bps_) : 0;
  estimate_.loss_bound_bps = static_cast<int64_t>(loss_bound_bps_);
  report_peak_bps_ = std::max(report_peak_bps_, static_cast<double>(target));
  // Names the best kind of feedback at hand, not the bound that set the target: with transport
  // feedback active it says transport_wide even when a REMB is lower.
  estimate_.driven_by = transport       ? FeedbackKind::transport_wide
                        : remb_bps_     ? FeedbackKind::remb
                        : seen_reports_ ? FeedbackKind::receiver_reports
                                        : FeedbackKind::none;
  estimate_.congested = (any_cut_ && now_us - last_cut_us_ < kCongestedAfterCutUs) || heavy_loss_ ||
                        (transport && detector_.usage() == Usage::overuse);
  return estimate_;
}

}  // namespace trellicast::congestion
