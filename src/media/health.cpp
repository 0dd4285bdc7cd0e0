/*
 * Turns the pump's shared atomic counters into a periodic log line, quality warnings and, when
 * capture delivers nothing for several periods, a stream failure. Each turn of the stats loop
 * waits on a ticker, drains the counters into a plain StatsPeriod, logs it, reduces it to a
 * QualitySample and compares that with the latches kept from earlier turns. Only changes of a
 * latch reach the stream status. The latches and the no-frame count are locals of the loop, so
 * only the counters and the status are shared with other threads.
 */
#include "media/health.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "media/clock_jump.h"
#include "congestion/uplink.h"

namespace trellicast {
namespace {

// The values index `kIds`, the `holds` array and `QualityLatches::kinds` alike, so a new or moved
// kind must change in all of them together.
enum Kind { kUpload = 0, kEncoder = 1, kCaptureStall = 2, kAudioStall = 3 };

constexpr const char* kIds[] = {"upload-backpressure", "encoder-overloaded", "capture-stall", "audio-stall"};

WarningEvent warning_for(int kind, const QualitySample& s) {
  switch (kind) {
    case kUpload:
      return {kIds[kUpload], "upload",
              "Your network upload can't keep up with the stream. Try lowering quality."};
    case kEncoder:
      return {
          kIds[kEncoder], "capture",
          fmt::format(
              "Encoder is dropping frames ({}/{} fps). Your CPU or GPU may be busy — try lowering quality.",
              s.frames, s.target_fps)};
    case kCaptureStall:
      return {
          kIds[kCaptureStall], "capture",
          fmt::format(
              "Screen capture briefly stalled ({:.0f} ms gap). Possibly a display change or driver hiccup.",
              s.frame_gap_max_ms)};
    default:
      return {kIds[kAudioStall], "capture",
              fmt::format("Audio capture briefly stalled ({:.0f} ms gap).", s.audio_gap_max_ms)};
  }
}

class SteadyTicker : public PeriodTicker {
 public:
  explicit SteadyTicker(std::chrono::steady_clock::duration period) : period_(period) {}
  void wait_next_tick(const std::stop_token& stop) override {
    const auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      next_ = now + period_;
      return;
    }
    {
      std::unique_lock lock(mu_);
      // The predicate is always false, so a spurious wake-up goes back to waiting; only the
      // deadline or a stop request ends the wait.
      cv_.wait_until(lock, stop, next_, [] { return false; });
    }
    // Counted from the previous deadline, not from now, so small delays in the loop do not add up
    // to drift.
    next_ += period_;
    // After a long stall, tick from now on rather than in a burst.
    if (next_ < std::chrono::steady_clock::now()) next_ = std::chrono::steady_clock::now() + period_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;  // only ever woken by a stop request
  std::chrono::steady_clock::duration period_;
  std::chrono::steady_clock::time_point next_{};
  bool started_ = false;
};

double ms(uint64_t us) {
  return static_cast<double>(us) / 1000.0;
}

// The frames are counted by the video drain and the write time by the sender thread behind its
// queue, so a unit near the period's edge can be counted in one period and timed in the next.
double video_write_avg_ms(const StatsPeriod& p) {
  return p.video_frames == 0
             ? 0.0
             : static_cast<double>(p.video_write_total_us) / static_cast<double>(p.video_frames) / 1000.0;
}

}  // namespace

std::vector<QualityEvent> evaluate_quality_tick(const QualitySample& s, QualityLatches& latches) {
  const bool holds[] = {
      s.uplink_short,
      static_cast<double>(s.target_fps) * 0.6 > static_cast<double>(s.frames),
      s.frame_gap_max_ms > 250.0,
      s.audio_gap_max_ms > 250.0,
  };
  std::vector<QualityEvent> events;
  for (int k = 0; k < 4; ++k) {
    auto& latch = latches.kinds[static_cast<size_t>(k)];
    if (holds[k]) {
      if (!latch.active) {
        latch.active = true;
        events.emplace_back(warning_for(k, s));
      }
      // Any bad period restarts the count: after bad, good, good, bad it again takes three good
      // periods to clear.
      latch.clear_streak = 0;
    } else if (latch.active) {
      if (++latch.clear_streak >= kGoodPeriodsToClear) {
        latch.active = false;
        latch.clear_streak = 0;
        events.emplace_back(QualityClear{kIds[k]});
      }
    }
  }
  return events;
}

// Exchanging rather than loading and then storing zero keeps an increment that lands in between:
// it counts in the next period. The fields are taken one after another, so they are not one
// consistent snapshot while the workers run.
StatsPeriod take_stats(PumpCounters& c) {
  StatsPeriod p;
  p.video_frames = c.video_frames.exchange(0);
  p.video_keyframes = c.video_keyframes.exchange(0);
  p.video_bytes = c.video_bytes.exchange(0);
  p.video_max_frame_bytes = c.video_max_frame_bytes.exchange(0);
  p.video_frames_captured = c.video_frames_captured.exchange(0);
  // A minimum restarts from the sentinel, since one reset to 0 could never be lowered again.
  p.video_min_interval_us = c.video_min_interval_us.exchange(kNoMinimum);
  p.video_max_interval_us = c.video_max_interval_us.exchange(0);
  p.video_write_total_us = c.video_write_total_us.exchange(0);
  p.video_write_max_us = c.video_write_max_us.exchange(0);
  p.audio_packets = c.audio_packets.exchange(0);
  p.audio_bytes = c.audio_bytes.exchange(0);
  p.audio_write_total_us = c.audio_write_total_us.exchange(0);
  p.audio_write_max_us = c.audio_write_max_us.exchange(0);
  p.audio_recv_gap_max_us = c.audio_recv_gap_max_us.exchange(0);
  p.target_kbps = c.video_target_kbps.load();
  // A gauge still at 0 leaves the default frame rate in place.
  if (const uint64_t fps = c.video_target_fps.load(); fps != 0) p.target_fps = fps;
  p.preset_kbps = c.preset_kbps.load();
  if (const uint32_t fps = c.preset_fps.load(); fps != 0) p.preset_fps = fps;
  // Stored as parts per million plus one, so that 0 means no report came and 1 means a report of
  // no loss. A loss of 2% is stored as 20001 and comes back as 0.02.
  if (const uint64_t loss = c.reported_loss_ppm_plus_one.exchange(0); loss != 0) {
    p.reported_loss = static_cast<double>(loss - 1) / 1e6;
  }
  return p;
}

QualitySample quality_sample(const StatsPeriod& p) {
  QualitySample s;
  s.frames = p.video_frames_captured;
  // Judged against the frame rate asked for: fewer pictures by choice are no overload.
  s.target_fps = p.target_fps;
  if (p.preset_kbps != 0) {
    const Preset preset{.name = "", .width = 0, .height = 0, .bitrate_kbps = p.preset_kbps, .fps = p.preset_fps};
    s.uplink_short = congestion::uplink_short(
        {.video_kbps = static_cast<uint32_t>(p.target_kbps),
         .video_fps = static_cast<uint32_t>(p.target_fps),
         .reported_loss = p.reported_loss},
        preset);
  }
  s.frame_gap_max_ms = ms(p.video_max_interval_us);
  s.audio_gap_max_ms = ms(p.audio_recv_gap_max_us);
  return s;
}

std::string format_stats_line(const StatsPeriod& p) {
  // With no frame captured the minimum is still the sentinel, which would print as a huge gap.
  const double gap_min = p.video_min_interval_us == kNoMinimum ? 0.0 : ms(p.video_min_interval_us);
  const double video_write_avg = video_write_avg_ms(p);
  const double audio_write_avg = p.audio_packets == 0 ? 0.0
                                                      : static_cast<double>(p.audio_write_total_us) /
                                                            static_cast<double>(p.audio_packets) / 1000.0;
  return fmt::format(
      "[Trellicast] stats: video {} fps ({} key, {} kB/s, max-frame {} kB, dt {:.1f}-{:.1f} ms, write "
      "{:.1f}/{:.1f} ms "
      "avg/max) | audio {} pkts/s ({} kB/s, write {:.2f}/{:.1f} ms avg/max, recv-gap-max {:.0f} ms) | target {} "
      "kbps",
      p.video_frames, p.video_keyframes, p.video_bytes >> 10, p.video_max_frame_bytes >> 10, gap_min,
      ms(p.video_max_interval_us), video_write_avg, ms(p.video_write_max_us), p.audio_packets,
      p.audio_bytes >> 10, audio_write_avg, ms(p.audio_write_max_us), ms(p.audio_recv_gap_max_us), p.target_kbps);
}

std::unique_ptr<PeriodTicker> make_steady_ticker(std::chrono::steady_clock::duration period) {
  return std::make_unique<SteadyTicker>(period);
}

void run_stats_task(StreamStatus& status, PumpCounters& counters, PeriodTicker& ticker) {
  auto logger = log::get(log::kWebrtc);
  const std::stop_token stop = status.stop_token();
  // The first wait returns at once and only sets the deadline, so the first wait in the loop lasts
  // a full period.
  ticker.wait_next_tick(stop);
  uint32_t no_frame_periods = 0;
  QualityLatches latches;
  // A tick late by more than a period follows a stop of the process: that
  // period and the next (which holds the gap) say nothing of the stream.
  ClockJump jump(2'000'000'000);
  int skip = 0;
  while (!status.ending()) {
    ticker.wait_next_tick(stop);
    // A stop request cuts the wait short, and a partial period would look like missing frames.
    if (status.ending()) break;
    // Taken before the skip below, so that skipped periods also reset the counters and their gaps
    // do not leak into the next one judged.
    const StatsPeriod period = take_stats(counters);
    logger->info("{}", format_stats_line(period));
    if (jump.tick(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                                            .count()))) {
      // This turn uses up one and the next turn the other; judging resumes on the third. Skipped
      // turns leave the latches and the no-frame count as they were.
      skip = 2;
    }
    if (skip > 0) {
      --skip;
      continue;
    }
    if (period.video_frames_captured == 0) {
      // An empty period never reaches the latches: active warnings stay up and their clear streaks
      // pause.
      if (++no_frame_periods >= kNoFramePeriodsForError) status.fail(kNoFramesError);
      continue;
    }
    for (const auto& ev : evaluate_quality_tick(quality_sample(period), latches)) {
      if (const auto* w = std::get_if<WarningEvent>(&ev)) {
        status.warn(*w);
      } else {
        status.clear_warning(std::get<QualityClear>(ev).id);
      }
    }
    no_frame_periods = 0;
  }
  logger->info("[Trellicast] stats/IDR task exiting");
}

}  // namespace trellicast
