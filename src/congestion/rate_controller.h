#pragma once
// RateController: the congestion estimate acted on. The transport reports into
// it (FeedbackSink, from GStreamer's threads); it keeps the rate estimator and
// the keyframe gate under one mutex (feedback comes about 16 times a second and
// keyframe requests rarely, never per frame) and publishes the target in an
// atomic that the media path reads without a lock.
//
// The target covers everything we send. The audio's share (Opus and its packet
// overhead) is set aside, so with no feedback the target is the preset's rate
// plus that share and the video gets exactly the preset's rate.
//
// What the encoder gets for a target (plan_video): the video's share, never
// above the preset's rate; and where that leaves too few bits per pixel per
// picture for a picture that holds together, fewer pictures a second (60 -> 30
// -> 20 at 60 fps) rather than a smaller picture, since screen content (text
// above all) suffers more from scaling than from a lower frame rate.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/error.h"
#include "congestion/feedback_sink.h"
#include "congestion/keyframe_gate.h"
#include "congestion/rate_estimator.h"
#include "stream/presets.h"

namespace spdlog {
class logger;
}

namespace trellicast::congestion {

// Below this many bits per pixel per picture H.264 at our settings (x264
// ultrafast, zerolatency) smears moving screen content into blocks; the
// presets sit at 0.04-0.08. Measured on 1080p60 scenes: at 0.018 text and a
// moving picture keep an SSIM of 0.995 per picture, at 0.012 the moving
// picture falls to 0.945 (0.90 at worst); halving the frame rate instead
// costs more as seen at 60 Hz (0.97 text, 0.91 motion even at 2.3 Mbit/s)
// than the bits win, so the frame rate gives way only below that. Under a
// 3 Mbit/s cap the target swings between about 1.9 and 2.6 Mbit/s, and a
// floor of 0.015 (1.87 Mbit/s) halved the frame rate at each low.
inline constexpr double kMinBitsPerPixel = 0.012;
// Raising the frame rate again needs this much more, so that a target moving
// around the threshold does not flip the frame rate to and fro.
inline constexpr double kFrameRateUpMargin = 1.2;
// The preset's frame rate divided by these: 60, 30, 20 at 60 fps.
inline constexpr uint32_t kFrameRateDivisors[] = {1, 2, 3};
// Opus at 256 kbit/s with its RTP/SRTP/UDP headers, 50 packets a second.
inline constexpr int64_t kAudioShareBps = 280'000;
// The video never goes below this (nor below 1/16 of the preset's rate).
inline constexpr int64_t kMinVideoBps = 150'000;

// What the encoder is asked for.
struct VideoPlan {
  uint32_t bitrate_kbps = 0;
  uint32_t fps = 0;
  bool operator==(const VideoPlan&) const = default;
};

// The plan for `target_bps` (all we may send) and a picture of the preset's
// size (or the size captured, when the caller passes that), `current_fps`
// being what the encoder runs at now. Pure.
VideoPlan plan_video(int64_t target_bps, const Preset& preset, uint32_t current_fps);

// The target's bounds for a preset: its rate plus the audio's share at most.
int64_t ceiling_bps(const Preset& preset);
int64_t floor_bps(const Preset& preset);

class RateController final : public FeedbackSink {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Microseconds of a monotonic clock.
  using Clock = std::function<int64_t()>;
  static int64_t steady_now_us();
  // A lower REMB counts only while we send at least this share of the target.
  static constexpr double kRembUsedShare = 0.5;
  static constexpr int64_t kSentRateFreshUs = 2'000'000;

  static Result<std::shared_ptr<RateController>> create(const Preset& preset, Clock now = steady_now_us);

  void on_transport_feedback(std::span<const PacketFeedback> packets) override;
  void on_remb(int64_t bitrate_bps) override;
  void on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us) override;
  // What the stream produced over about the last second, bit/s (while video flows).
  void on_sent_rate(int64_t bps);

  // All we may send now, bit/s; lock-free, any thread (a pacer reads it).
  int64_t target_bps() const { return target_bps_.load(std::memory_order_relaxed); }
  // The same, for a reader that holds only the value (the pacer).
  const std::atomic<int64_t>& target() const { return target_bps_; }
  RateEstimate estimate() const;
  bool congested() const;
  int64_t rtt_us() const;

  // Set while the receiver reports loss and the target still has room for the
  // preset: loss the link has of its own, not a queue we fill. Each
  // retransmission then goes out twice, since some receivers ask again for a
  // packet only late (aiortc when it finds the next gap), and by then the
  // picture has waited too long. Lock-free, any thread.
  const std::atomic<bool>& retransmit_twice() const { return twice_; }
  static constexpr double kTwiceLoss = 0.01;

  // A keyframe request from the receiver: true to pass it to the encoder now;
  // false when the gate holds it (congested, and one went out within a round trip).
  bool on_keyframe_request();
  // True once when a held request is now due.
  bool poll_keyframe();

  const Preset& preset() const { return preset_; }

  // Only create() builds one.
  RateController(Key, const Preset& preset, RateEstimator estimator, Clock now);

 private:
  void publish(const RateEstimate& e);

  const Preset preset_;
  const Clock now_;
  mutable std::mutex mu_;
  RateEstimator estimator_;  // under mu_
  KeyframeGate gate_;        // under mu_
  std::optional<int64_t> remb_applied_;  // under mu_: the REMB the estimator holds
  int64_t sent_bps_ = 0;                 // under mu_
  int64_t sent_at_us_ = 0;               // under mu_; 0: never told
  std::atomic<int64_t> target_bps_;
  std::atomic<bool> twice_{false};
  std::shared_ptr<spdlog::logger> logger_;
  int64_t logged_at_us_ = 0;  // under mu_
};

}  // namespace trellicast::congestion
