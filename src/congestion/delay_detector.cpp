/*
 * Judges from send and arrival times whether a queue is building up on the path. on_packet
 * collects packets into groups; when a new one opens, close_group compares the finished one with
 * its predecessor and passes both deltas to on_delta, which fits a slope through the last 20
 * smoothed delays. detect compares the scaled slope with the threshold and sets usage_, after
 * which the threshold itself adapts. A group is thus judged only once its successor begins.
 */
#include "congestion/delay_detector.h"

#include <algorithm>
#include <cmath>

namespace trellicast::congestion {

void DelayDetector::on_packet(const PacketFeedback& p) {
  if (p.lost()) return;
  if (!current_.valid) {
    current_ = {p.send_us, p.send_us, p.arrival_us, p.arrival_us, true};
    return;
  }
  // Sent before the group began: a late duplicate or a batch out of order.
  if (p.send_us < current_.first_send_us) return;
  if (joins_current(p)) {
    current_.last_send_us = std::max(current_.last_send_us, p.send_us);
    current_.last_arrival_us = std::max(current_.last_arrival_us, p.arrival_us);
    return;
  }
  close_group();
  current_ = {p.send_us, p.send_us, p.arrival_us, p.arrival_us, true};
}

bool DelayDetector::joins_current(const PacketFeedback& p) const {
  if (p.send_us - current_.first_send_us <= kGroupSpanUs) return true;
  const int64_t arrival_delta = p.arrival_us - current_.last_arrival_us;
  const int64_t send_delta = p.send_us - current_.last_send_us;
  // A packet sent 10 ms after the last one but arriving 1 ms after it has a difference of -9 ms:
  // the delay is shrinking, so it joins while the group is under 100 ms old.
  return arrival_delta >= 0 && arrival_delta <= kBurstArrivalUs && arrival_delta - send_delta < 0 &&
         p.arrival_us - current_.first_arrival_us < kBurstMaxUs;
}

void DelayDetector::close_group() {
  if (!previous_.valid) {
    previous_ = current_;
    return;
  }
  const int64_t send_delta = current_.last_send_us - previous_.last_send_us;
  const int64_t arrival_delta = current_.last_arrival_us - previous_.last_arrival_us;
  if (send_delta > kResetGapUs || arrival_delta > kResetGapUs || arrival_delta < -kResetGapUs) {
    // reset leaves threshold_ and the groups alone, so the new predecessor is set here.
    reset();
    previous_ = current_;
    return;
  }
  if (arrival_delta < 0) {
    // Overtaken by its predecessor: measure the next group against the older one.
    ++reordered_;
    return;
  }
  on_delta(static_cast<double>(send_delta) / 1000.0, static_cast<double>(arrival_delta) / 1000.0,
           current_.last_arrival_us);
  previous_ = current_;
}

void DelayDetector::on_delta(double send_delta_ms, double arrival_delta_ms, int64_t arrival_us) {
  if (!have_first_arrival_) {
    first_arrival_us_ = arrival_us;
    have_first_arrival_ = true;
  }
  // Groups sent 20 ms apart and arriving 23 ms apart add 3 ms; starting from zero, smoothed_ms_
  // then becomes 0.3.
  accumulated_ms_ += arrival_delta_ms - send_delta_ms;
  smoothed_ms_ = kSmoothing * smoothed_ms_ + (1.0 - kSmoothing) * accumulated_ms_;
  window_[window_next_] = {static_cast<double>(arrival_us - first_arrival_us_) / 1000.0, smoothed_ms_};
  window_next_ = (window_next_ + 1) % kWindow;
  window_len_ = std::min(window_len_ + 1, kWindow);
  deltas_ = std::min(deltas_ + 1, kMaxTrendDeltas);

  // Until 20 deltas are in after a start or reset, trend_ stays 0 and usage is normal. The
  // regression does not depend on the order of the points, so the ring need not be unrolled.
  if (window_len_ == kWindow) {
    double mx = 0, my = 0;
    for (const Point& pt : window_) {
      mx += pt.x_ms;
      my += pt.y_ms;
    }
    mx /= kWindow;
    my /= kWindow;
    double num = 0, den = 0;
    for (const Point& pt : window_) {
      num += (pt.x_ms - mx) * (pt.y_ms - my);
      den += (pt.x_ms - mx) * (pt.x_ms - mx);
    }
    if (den > 0) trend_ = num / den;
  }
  // A slope of 0.1 gives 8 after 20 deltas and 24 after 60, so an early slope counts for less.
  const double modified = static_cast<double>(deltas_) * trend_ * kTrendGain;
  detect(modified, send_delta_ms);

  // Threshold follows |trend| so that competing flows' queues do not starve
  // us; big jumps are real congestion and are not learnt from.
  if (last_threshold_update_us_ < 0) last_threshold_update_us_ = arrival_us;
  const double excess = std::abs(modified) - threshold_;
  if (excess <= kThresholdMaxJump) {
    const double k = std::abs(modified) < threshold_ ? kThresholdDown : kThresholdUp;
    // The cap of 100 ms limits how far one step after a pause can move the threshold.
    const double dt_ms =
        std::min(static_cast<double>(arrival_us - last_threshold_update_us_) / 1000.0, 100.0);
    threshold_ = std::clamp(threshold_ + k * excess * dt_ms, kThresholdMin, kThresholdMax);
  }
  last_threshold_update_us_ = arrival_us;
}

void DelayDetector::detect(double modified, double dt_ms) {
  if (modified > threshold_) {
    // With groups sent 20 ms apart, the first check counts 10 ms and the second makes 30, which
    // passes both the 10 ms and the two-check rule: overuse, unless the trend is falling.
    overuse_ms_ = overuse_ms_ < 0 ? dt_ms / 2 : overuse_ms_ + dt_ms;
    ++overuse_count_;
    if (overuse_ms_ > kOveruseTimeMs && overuse_count_ > 1 && modified >= prev_trend_) {
      overuse_ms_ = 0;
      overuse_count_ = 0;
      usage_ = Usage::overuse;
    }
  } else {
    overuse_ms_ = -1;
    overuse_count_ = 0;
    usage_ = modified < -threshold_ ? Usage::underuse : Usage::normal;
  }
  prev_trend_ = modified;
}

void DelayDetector::reset() {
  have_first_arrival_ = false;
  accumulated_ms_ = 0;
  smoothed_ms_ = 0;
  window_len_ = 0;
  window_next_ = 0;
  deltas_ = 0;
  trend_ = 0;
  prev_trend_ = 0;
  overuse_ms_ = -1;
  overuse_count_ = 0;
  last_threshold_update_us_ = -1;
  usage_ = Usage::normal;
}

}  // namespace trellicast::congestion
