#pragma once
// The delay-based half of the estimator: packets grouped by send time, the
// delay variation between consecutive groups, a trendline over the smoothed
// accumulated delay and an overuse detector with an adaptive threshold.
// Pure and allocation-free: a fixed window, fed one packet at a time in send
// order.

#include <array>
#include <cstddef>
#include <cstdint>

#include "congestion/feedback.h"

namespace trellicast::congestion {

class DelayDetector {
 public:
  // Packets sent within this span of a group's first one form the group
  // (a frame's packets, or a paced burst).
  static constexpr int64_t kGroupSpanUs = 5'000;
  // Arrivals this close together with shrinking delay belong to one burst
  // (a queue emptying), as long as the burst is this young.
  static constexpr int64_t kBurstArrivalUs = 5'000;
  static constexpr int64_t kBurstMaxUs = 100'000;
  // Trendline: points in the regression, smoothing of the accumulated
  // delay, and the gain that turns the slope into a comparable trend.
  static constexpr size_t kWindow = 20;
  static constexpr double kSmoothing = 0.9;
  static constexpr double kTrendGain = 4.0;
  static constexpr size_t kMaxTrendDeltas = 60;
  // Adaptive threshold (ms of modified trend): start, bounds, gains per ms
  // when the trend is above / below it, and the jump that is not learnt from.
  static constexpr double kThresholdStart = 12.5;
  static constexpr double kThresholdMin = 6.0;
  static constexpr double kThresholdMax = 600.0;
  static constexpr double kThresholdUp = 0.01;
  static constexpr double kThresholdDown = 0.005;
  static constexpr double kThresholdMaxJump = 15.0;
  // Overuse must persist this long and over two checks before it counts.
  static constexpr double kOveruseTimeMs = 10.0;
  // A gap this long (a pause, a clock jump) starts the measurement afresh.
  static constexpr int64_t kResetGapUs = 3'000'000;

  // One packet, in send order. Lost packets are not to be passed in.
  void on_packet(const PacketFeedback& p);

  Usage usage() const { return usage_; }
  double trend() const { return trend_; }
  double threshold() const { return threshold_; }
  // Groups whose arrival came before their predecessor's and were skipped.
  uint64_t reordered_groups() const { return reordered_; }

 private:
  struct Group {
    int64_t first_send_us = 0;
    int64_t last_send_us = 0;
    int64_t first_arrival_us = 0;
    int64_t last_arrival_us = 0;
    bool valid = false;
  };
  struct Point {
    double x_ms = 0;
    double y_ms = 0;
  };

  bool joins_current(const PacketFeedback& p) const;
  void close_group();
  void on_delta(double send_delta_ms, double arrival_delta_ms, int64_t arrival_us);
  void detect(double trend, double dt_ms);
  void reset();

  Group current_;
  Group previous_;
  int64_t first_arrival_us_ = 0;
  bool have_first_arrival_ = false;

  double accumulated_ms_ = 0;
  double smoothed_ms_ = 0;
  std::array<Point, kWindow> window_{};
  size_t window_len_ = 0;
  size_t window_next_ = 0;
  size_t deltas_ = 0;

  double trend_ = 0;
  double prev_trend_ = 0;
  double threshold_ = kThresholdStart;
  int64_t last_threshold_update_us_ = -1;
  double overuse_ms_ = -1;
  int overuse_count_ = 0;
  Usage usage_ = Usage::normal;
  uint64_t reordered_ = 0;
};

}  // namespace trellicast::congestion
