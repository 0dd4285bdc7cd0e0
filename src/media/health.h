#pragma once
// Stream health: once per second the stats task reads and resets the pump's
// counters, logs a stats line, ends a stream whose capture produces no frames
// and raises or clears quality warnings with hysteresis.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "congestion/feedback_sink.h"
#include "stream/presets.h"
#include "stream/stream_status.h"
#include "media/pump_counters.h"

namespace trellicast {

inline constexpr std::string_view kNoFramesError =
    "Screen capture isn't producing frames. Try selecting a different display or restarting Trellicast.";
inline constexpr uint32_t kNoFramePeriodsForError = 5;
inline constexpr uint32_t kGoodPeriodsToClear = 3;

// One second of the stream, as judged.
struct QualitySample {
  uint64_t frames = 0;  // captured
  uint64_t target_fps = kFrameRate;
  bool uplink_short = false;  // congestion/uplink.h
  double frame_gap_max_ms = 0;
  double audio_gap_max_ms = 0;
};

// Hysteresis state for the four kinds, in the order upload-backpressure,
// encoder-overloaded, capture-stall, audio-stall.
struct QualityLatches {
  struct Latch {
    uint32_t clear_streak = 0;
    bool active = false;
    bool operator==(const Latch&) const = default;
  };
  std::array<Latch, 4> kinds{};
  bool operator==(const QualityLatches&) const = default;
};

struct QualityClear {
  std::string id;
  bool operator==(const QualityClear&) const = default;
};
// A warning to emit, or the id of a warning to clear.
using QualityEvent = std::variant<WarningEvent, QualityClear>;

// Judges one period: a kind's warning comes when its condition starts, its
// clear after three good periods in a row. Pure; updates `latches`.
std::vector<QualityEvent> evaluate_quality_tick(const QualitySample& sample, QualityLatches& latches);

// One period's counter values, each taken with one atomic exchange.
struct StatsPeriod {
  uint64_t video_frames = 0;  // sent
  uint64_t video_frames_captured = 0;
  uint64_t video_keyframes = 0;
  uint64_t video_bytes = 0;
  uint64_t video_max_frame_bytes = 0;
  uint64_t video_min_interval_us = kNoMinimum;
  uint64_t video_max_interval_us = 0;
  uint64_t video_write_total_us = 0;
  uint64_t video_write_max_us = 0;
  uint64_t audio_packets = 0;
  uint64_t audio_bytes = 0;
  uint64_t audio_write_total_us = 0;
  uint64_t audio_write_max_us = 0;
  uint64_t audio_recv_gap_max_us = 0;
  // Gauges at the end of the period (not reset).
  uint64_t target_kbps = 0;
  uint64_t target_fps = kFrameRate;
  uint32_t preset_kbps = 0;  // 0: the uplink is not judged
  uint32_t preset_fps = kFrameRate;
  std::optional<double> reported_loss;  // the highest in the period's receiver reports
};
// Reads and resets the thirteen statistics counters (not the time origin),
// and reads the target gauges.
StatsPeriod take_stats(PumpCounters& counters);
std::string format_stats_line(const StatsPeriod& p);
QualitySample quality_sample(const StatsPeriod& p);

// The stats task's clock. The first wait returns at once, each later one at
// the next period boundary or as soon as `stop` is requested.
class PeriodTicker {
 public:
  virtual ~PeriodTicker() = default;
  virtual void wait_next_tick(const std::stop_token& stop) = 0;
};
std::unique_ptr<PeriodTicker> make_steady_ticker(std::chrono::steady_clock::duration period);

// At a fixed rate the receiver's reports about our streams come here (nothing
// else of the transport's feedback): the highest fraction lost, for the stats
// task to judge the uplink by.
class ReportedLossGauge final : public congestion::FeedbackSink {
 public:
  explicit ReportedLossGauge(std::shared_ptr<PumpCounters> counters) : counters_(std::move(counters)) {}
  void on_transport_feedback(std::span<const congestion::PacketFeedback>) override {}
  void on_remb(int64_t) override {}
  void on_receiver_report(double fraction_lost, std::optional<int64_t>) override {
    raise_to(counters_->reported_loss_ppm_plus_one, static_cast<uint64_t>(fraction_lost * 1e6) + 1);
  }

 private:
  const std::shared_ptr<PumpCounters> counters_;
};

// Runs until the stream is ending; errors and warnings go through `status`.
void run_stats_task(StreamStatus& status, PumpCounters& counters, PeriodTicker& ticker);

}  // namespace trellicast
