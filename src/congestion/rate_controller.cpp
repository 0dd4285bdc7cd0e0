/*
 * Feedback calls take the mutex, pass their figures with the current time to the estimator, and
 * hand the resulting estimate to publish, which stores the target and the send-twice flag in
 * atomics. Keyframe requests take the same mutex, so the gate judges them by the latest estimate.
 * The free functions stand apart from that state: they derive the estimator's bounds from a preset
 * and split a target into a bitrate and frame rate for the video.
 */
#include "congestion/rate_controller.h"

#include <algorithm>
#include <chrono>

#include "common/log.h"

namespace trellicast::congestion {

int64_t ceiling_bps(const Preset& preset) {
  return int64_t{preset.bitrate_kbps} * 1000 + kAudioShareBps;
}

int64_t floor_bps(const Preset& preset) {
  // A preset of 8000 kbit/s gives 500,000 + 280,000 bit/s; one of 1600 would give 100,000 for
  // video, so 150,000 is used.
  return std::max(kMinVideoBps, int64_t{preset.bitrate_kbps} * 1000 / 16) + kAudioShareBps;
}

VideoPlan plan_video(int64_t target_bps, const Preset& preset, uint32_t current_fps) {
  const int64_t max_bps = int64_t{preset.bitrate_kbps} * 1000;
  // The lower bound is itself held to the preset's rate, because std::clamp needs its bounds in
  // order even for a preset under 150 kbit/s.
  const int64_t video_bps = std::clamp(target_bps - kAudioShareBps, std::min(kMinVideoBps, max_bps), max_bps);
  const double pixels = std::max(1.0, static_cast<double>(preset.width) * preset.height);
  VideoPlan plan{static_cast<uint32_t>(video_bps / 1000), 0};
  for (const uint32_t divisor : kFrameRateDivisors) {
    const uint32_t fps = std::max(1u, preset.fps / divisor);
    plan.fps = fps;
    const double bpp = static_cast<double>(video_bps) / (pixels * fps);
    // At 1080p, 60 fps needs about 1.49 Mbit/s of video to stay, but about 1.79 to be taken up
    // again from 30. If no divisor satisfies this, the last one stands.
    const double needed = fps > current_fps ? kMinBitsPerPixel * kFrameRateUpMargin : kMinBitsPerPixel;
    if (bpp >= needed) break;
  }
  return plan;
}

int64_t RateController::steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<std::shared_ptr<RateController>> RateController::create(const Preset& preset, Clock now) {
  RateEstimatorConfig cfg;
  cfg.floor_bps = floor_bps(preset);
  cfg.ceiling_bps = ceiling_bps(preset);
  cfg.frame_rate = preset.fps;
  auto estimator = RateEstimator::create(cfg);
  // This fails for a preset whose floor exceeds its ceiling: 100 kbit/s gives 430,000 over
  // 380,000.
  if (!estimator) return estimator.take_error().context("rate controller");
  if (!now) now = steady_now_us;
  // make_shared needs a public constructor; the private Key keeps outside code from calling it.
  return std::make_shared<RateController>(Key{}, preset, std::move(estimator).value(), std::move(now));
}

RateController::RateController(Key, const Preset& preset, RateEstimator estimator, Clock now)
    : preset_(preset),
      now_(std::move(now)),
      estimator_(std::move(estimator)),
      target_bps_(estimator_.estimate().target_bps),
      logger_(log::get("trellicast_lib::congestion")) {}

void RateController::publish(const RateEstimate& e) {
  // The two relaxed stores are independent, so a reader may briefly see the new target with the
  // old flag.
  target_bps_.store(e.target_bps, std::memory_order_relaxed);
  twice_.store(e.loss >= kTwiceLoss && !e.congested && e.target_bps >= ceiling_bps(preset_) * 9 / 10,
               std::memory_order_relaxed);
  // For tuning: every cut, and the state about once a second.
  if (!logger_->should_log(spdlog::level::debug)) return;
  const int64_t now = now_();
  if (e.state != RateState::decrease && now - logged_at_us_ < 1'000'000) return;
  logged_at_us_ = now;
  logger_->debug("[Trellicast] rate: target {} kbit/s ({}, {}{}), delay {} loss-bound {} acked {} kbit/s, loss {:.3f}, rtt {} ms",
                 e.target_bps / 1000, to_string(e.state), to_string(e.driven_by), e.congested ? ", congested" : "",
                 e.delay_bps / 1000, e.loss_bound_bps / 1000, e.acked_bps.value_or(-1000) / 1000, e.loss,
                 e.rtt_us / 1000);
}

void RateController::on_transport_feedback(std::span<const PacketFeedback> packets) {
  std::lock_guard lock(mu_);
  // The clock is read with the mutex held, so times reach the estimator in the order the calls
  // took the lock.
  publish(estimator_.on_transport_feedback(packets, now_()));
}

void RateController::on_remb(int64_t bitrate_bps) {
  std::lock_guard lock(mu_);
  const int64_t now = now_();
  // A receiver's REMB follows what arrives (aiortc's is at most 1.5x of it):
  // while we use much less than our target, as with a still screen, a lower
  // figure tells nothing about the link, and heeding it would starve the
  // first moving pictures. It may always raise the cap.
  const int64_t target = estimator_.estimate().target_bps;
  // Until a REMB has been applied, the target serves as the figure that a new one must undercut to
  // count as lower.
  const int64_t held = remb_applied_.value_or(target);
  const bool sent_known = sent_at_us_ != 0 && now - sent_at_us_ <= kSentRateFreshUs;
  // With a target of 8 Mbit/s and 1 Mbit/s sent, a REMB of 1.5 is dropped. Without a sent rate
  // from the last 2 s it is heeded.
  if (bitrate_bps < held && sent_known && static_cast<double>(sent_bps_) < kRembUsedShare * static_cast<double>(target))
    return;
  remb_applied_ = bitrate_bps;
  publish(estimator_.on_remb(bitrate_bps, now));
}

void RateController::on_sent_rate(int64_t bps) {
  std::lock_guard lock(mu_);
  sent_bps_ = bps;
  sent_at_us_ = now_();
}

void RateController::on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us) {
  std::lock_guard lock(mu_);
  publish(estimator_.on_receiver_report(fraction_lost, rtt_us, now_()));
}

RateEstimate RateController::estimate() const {
  std::lock_guard lock(mu_);
  return estimator_.estimate();
}

bool RateController::congested() const {
  std::lock_guard lock(mu_);
  return estimator_.estimate().congested;
}

int64_t RateController::rtt_us() const {
  std::lock_guard lock(mu_);
  return estimator_.estimate().rtt_us;
}

bool RateController::on_keyframe_request() {
  std::lock_guard lock(mu_);
  const RateEstimate& e = estimator_.estimate();
  return gate_.on_request(now_(), e.congested, e.rtt_us);
}

bool RateController::poll_keyframe() {
  std::lock_guard lock(mu_);
  const RateEstimate& e = estimator_.estimate();
  return gate_.poll(now_(), e.congested, e.rtt_us);
}

}  // namespace trellicast::congestion
