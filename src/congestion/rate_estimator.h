#pragma once
// RateEstimator: how fast we may send, from what the receiver tells us.
//
// Inputs, all with the caller's "now" (µs of one monotonic clock):
//  - transport-wide feedback batches: per packet its send time, its arrival
//    time on the receiver's clock (any offset) or "lost", and its size;
//  - REMB: the receiver's own estimate of what it can take;
//  - receiver reports: the fraction lost since the last report and, when the
//    report answers one of our sender reports, the round-trip time.
// Output: a target bit rate within [floor, ceiling], the last change
// (hold/increase/decrease), the kind of feedback that drives it, whether we
// are congested, and the round trip.
//
// How each kind is used. The target is the smallest of the bounds present:
//  - delay-based (transport-wide feedback): packets sent within 5 ms form a
//    group; the change of one-way delay between groups is accumulated,
//    smoothed (0.9) and fitted with a line over the last 20 groups. The
//    slope, scaled by the number of deltas (at most 60) and a gain of 4, is
//    compared with an adaptive threshold (start 12.5, within 6..600; rises
//    with gain 0.01, falls with 0.005, per ms): above it for 10 ms and two
//    groups running means overuse, below its negative underuse. The fall
//    is quick (a few hundred ms) so that a keyframe's burst does not leave
//    the detector deaf to the next slow climb into the cap. A group
//    that arrives before its predecessor is skipped (reordering).
//    An AIMD controller turns that into a rate: overuse cuts to 0.85 x the
//    rate the receiver actually got (500 ms of arrivals), at most once per
//    round trip + 100 ms unless the acked rate halved; underuse holds while
//    the queue drains; otherwise it increases: 20 %/s while the link's
//    capacity is unknown, and near the capacity learnt at past cuts (mean
//    +- 3 deviations) the larger of one packet per round trip + 100 ms and
//    4 %/s. An increase never goes above 1.5 x the acked rate + 10 kbit/s,
//    but a low acked rate (a still screen) never lowers the target by itself.
//  - loss-based (transport-wide feedback counted over >= 50 packets and
//    >= 500 ms, or receiver reports when there is no transport-wide
//    feedback): under 2 % the bound is lifted (with transport-wide feedback
//    the delay controller paces the climb; on reports alone it rises 5 % per
//    report); 2-10 % holds it at the current target; over 10 % it is cut to
//    the rate the lost packets were sent at x (1 - loss/2), at most once per
//    round trip + 300 ms. Loss of what was sent before the last cut (of any
//    bound) took effect (300 ms, for the encoder to follow) was answered by
//    that cut: transport-wide samples leave those packets out (send times
//    mapped onto our clock by the smallest feedback delay seen), and a
//    receiver report only cuts when most of what it covers was sent after
//    it. Otherwise a queue draining behind a lagging encoder is cut for
//    again and again, far below the link. Random loss of a few per cent
//    thus never walks the rate down; only heavy loss does.
//  - REMB caps the target at the receiver's figure whenever one was given.
// The opening: the target starts at the ceiling, and until the first cut the
// first second of transport-wide feedback is read as a probe of the link:
// once 40 packets sent over at least 150 ms are reported, what arrived of
// them came in at under 0.8 x the rate they left at (lost ones count as
// sent), and 2 % or more were lost (a receiver that stalls for a moment
// stretches the arrivals too, but loses nothing), the link is the limit, and
// the delay controller cuts to 0.85 x the arrival rate at once. The detector alone took about a second to see that
// queue, and at three times a cap's rate that second overflowed it, so a
// browser receiver spent seconds asking for what was lost.
// Driven by: transport-wide while its feedback arrived in the last 2 s, else
// REMB once any came, else receiver reports once one carried a loss figure,
// else nothing: the target stays at the ceiling (the preset's rate). The
// target starts at the ceiling. When transport-wide feedback stops and no
// REMB came, reports carry on from the target it left, not the ceiling.
// Congested: the target was cut in the last second, the latest loss sample
// was over 10 %, or the delay detector sees overuse now.
//
// Why the ramps: with 60 fps frames one packet per round trip is 2-3 %/s at
// a few Mbit/s, so a purely additive climb would take tens of seconds to
// find capacity freed by the network; 4 %/s near the learnt capacity and
// 20 %/s away from it bring a lifted cap back within about 13 s without
// probing, and the overshoot before the detector reacts (a few hundred ms)
// stays under 10 %.
//
// Pure: no clock, no thread, no allocation; feed it, read the estimate.

#include <cstdint>
#include <optional>
#include <span>

#include "common/error.h"
#include "congestion/acked_rate.h"
#include "congestion/delay_detector.h"
#include "congestion/feedback.h"

namespace trellicast::congestion {

enum class RateState { hold, increase, decrease };
enum class FeedbackKind { none, receiver_reports, remb, transport_wide };

const char* to_string(RateState s);
const char* to_string(FeedbackKind k);

struct RateEstimate {
  int64_t target_bps = 0;
  RateState state = RateState::hold;
  FeedbackKind driven_by = FeedbackKind::none;
  bool congested = false;
  int64_t rtt_us = 0;
  std::optional<int64_t> acked_bps;
  // What the bounds are at, for the log: the delay controller's rate (while
  // transport-wide feedback drives), the loss bound, the latest loss sample.
  int64_t delay_bps = 0;
  int64_t loss_bound_bps = 0;
  double loss = 0;
};

struct RateEstimatorConfig {
  int64_t floor_bps = 0;
  int64_t ceiling_bps = 0;
  // Frames per second of the video: sizes the additive step (one packet).
  double frame_rate = 60;
};

class RateEstimator {
 public:
  static constexpr double kDecreaseFactor = 0.85;
  static constexpr double kMultiplicativeIncreasePerSecond = 0.20;
  static constexpr double kNearCapacityIncreasePerSecond = 0.04;
  static constexpr double kAckedHeadroom = 1.5;
  static constexpr int64_t kAckedHeadroomBps = 10'000;
  static constexpr int64_t kMinAdditiveBpsPerSecond = 4'000;
  static constexpr int64_t kPacketBytes = 1200;
  static constexpr int64_t kResponseExtraUs = 100'000;
  static constexpr int64_t kDefaultRttUs = 100'000;

  static constexpr double kLossLow = 0.02;
  static constexpr double kLossHigh = 0.10;
  static constexpr double kLossIncrease = 0.05;
  static constexpr int64_t kLossDecreaseExtraUs = 300'000;
  static constexpr uint32_t kLossMinPackets = 50;
  static constexpr int64_t kLossMinWindowUs = 500'000;
  // From a cut until the sender's output follows it: the encoder is told a
  // few times a second and needs a few frames to meet a new rate.
  static constexpr int64_t kCutTakesEffectUs = 300'000;
  static constexpr uint32_t kOpeningMinPackets = 40;
  static constexpr int64_t kOpeningMinSpanUs = 150'000;
  static constexpr int64_t kOpeningMaxSpanUs = 1'000'000;
  static constexpr double kOpeningLimitShare = 0.8;
  static constexpr double kOpeningMinLoss = 0.02;
  // What a receiver report covers when it is the first.
  static constexpr int64_t kReportIntervalUs = 1'000'000;

  static constexpr int64_t kTransportStaleUs = 2'000'000;
  static constexpr int64_t kCongestedAfterCutUs = 1'000'000;
  static constexpr int64_t kMaxUpdateGapUs = 1'000'000;

  static Result<RateEstimator> create(const RateEstimatorConfig& config);

  // One batch, in send order (the order of the transport-wide numbers).
  const RateEstimate& on_transport_feedback(std::span<const PacketFeedback> packets, int64_t now_us);
  const RateEstimate& on_remb(int64_t bitrate_bps, int64_t now_us);
  // fraction_lost in [0, 1]; rtt_us when the report carries one.
  const RateEstimate& on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us, int64_t now_us);

  const RateEstimate& estimate() const { return estimate_; }
  const DelayDetector& detector() const { return detector_; }

 private:
  explicit RateEstimator(const RateEstimatorConfig& config);

  // Capacity learnt at past cuts: mean and normalised variance of the acked
  // rate there (kbit/s), to tell "near the limit" from "far from it".
  struct LinkCapacity {
    bool known = false;
    double mean_kbps = 0;
    double var = 0.4;
    void on_cut(double kbps);
    double deviation_kbps() const;
    double upper_kbps() const { return mean_kbps + 3 * deviation_kbps(); }
    double lower_kbps() const { return mean_kbps - 3 * deviation_kbps(); }
  };

  void update_delay_rate(int64_t now_us);
  // The delay controller's cut: to kDecreaseFactor x what the receiver got
  // (never up), noting it as a capacity of the link.
  void cut_to_acked(double acked_bps, int64_t now_us);
  // The opening's probe; the packets in send order.
  void check_opening(std::span<const PacketFeedback> packets, int64_t now_us);
  // sent_bps: the rate at which the packets of the sample were sent.
  // may_cut: false while the sample tells of what was sent before the last cut took effect.
  void on_loss_sample(double fraction, double sent_bps, int64_t now_us, bool may_cut);
  void count_for_loss(const PacketFeedback& p);
  void reset_loss_window(int64_t now_us);
  // Notices transport-wide feedback going stale; first thing on every input.
  void note_time(int64_t now_us);
  const RateEstimate& publish(int64_t now_us);
  bool transport_active(int64_t now_us) const;
  int64_t clamp_rate(double bps) const;
  int64_t response_us() const { return estimate_.rtt_us + kResponseExtraUs; }

  RateEstimatorConfig config_;
  DelayDetector detector_;
  AckedRate acked_;
  LinkCapacity capacity_;

  // Delay-based controller.
  RateState aimd_state_ = RateState::hold;
  double delay_rate_bps_ = 0;
  int64_t last_aimd_us_ = 0;
  bool aimd_started_ = false;
  int64_t last_delay_cut_us_ = 0;
  bool delay_cut_ = false;

  // The opening: what the first feedback says of the link, until a cut or a second sent.
  struct Opening {
    bool done = false;
    uint32_t packets = 0;
    uint32_t lost = 0;
    int64_t sent_bytes = 0;      // all reported, lost ones too
    int64_t received_bytes = 0;
    int64_t first_send_us = 0, last_send_us = 0;
    int64_t first_arrival_us = 0, last_arrival_us = 0;
  } opening_;

  // Loss-based bound.
  double loss_bound_bps_ = 0;
  int64_t last_loss_cut_us_ = 0;
  bool loss_cut_ = false;
  uint32_t window_packets_ = 0;
  uint32_t window_lost_ = 0;
  int64_t window_start_us_ = 0;
  int64_t window_bytes_ = 0;
  int64_t window_first_send_us_ = 0;
  int64_t window_last_send_us_ = 0;
  // Our clock minus the sender's (send times), the smallest gap seen between a
  // batch coming in and its newest packet's send time: maps "now" onto send times.
  std::optional<int64_t> send_lead_us_;
  // Send time from which packets went out at the target of the last cut.
  std::optional<int64_t> cut_effective_send_us_;
  std::optional<int64_t> last_report_us_;
  // Highest target since the last receiver report: the rate its loss belongs to.
  double report_peak_bps_ = 0;

  std::optional<int64_t> remb_bps_;
  bool rtt_known_ = false;
  bool seen_transport_ = false;
  bool transport_was_active_ = false;
  bool seen_reports_ = false;
  int64_t last_transport_us_ = 0;
  int64_t last_cut_us_ = 0;
  bool any_cut_ = false;
  bool heavy_loss_ = false;  // the latest loss sample was over kLossHigh

  RateEstimate estimate_;
};

}  // namespace trellicast::congestion
