/*
 * Follows one period of media from the pump's counters to the warnings shown. take_stats() reads
 * the counters and resets all but the target gauges, quality_sample() reduces the result to what
 * is judged, and evaluate_quality_tick() turns that into warnings and clears, with latches carried
 * between periods. The first tests feed samples and periods in by hand, and one races writers
 * against the reader. The StatsTask tests run the whole loop on the test's own thread, with a
 * scripted ticker in place of real seconds.
 */
#include "media/health.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/log_capture.h"
#include "support/recording_app.h"

namespace trellicast {
namespace {

QualitySample good() {
  return QualitySample{60, 60, false, 17.0, 21.0};
}

// Joins the events in the order given. No events give "", which is how the tables below say that a
// period reports nothing.
std::string describe(const std::vector<QualityEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += " | ";
    if (const auto* w = std::get_if<WarningEvent>(&e)) {
      out += "warn " + w->id + " [" + w->category + "] " + w->message;
    } else {
      // std::get throws if the event is neither a warning nor a clear, so a new kind of event
      // fails the test instead of being skipped.
      out += "clear " + std::get<QualityClear>(e).id;
    }
  }
  return out;
}

// Each case changes one field of a good sample, so at most one warning can come. 36 of 60 frames
// (60 %) passes and 35 warns; a gap of 250.0 ms passes and 250.1 warns, although its text, rounded
// to whole milliseconds, also says 250.
TEST(EvaluateQualityTick, ThresholdsAreStrictAndMessagesCarryThePeriodsValues) {
  struct Case {
    const char* name;
    std::function<void(QualitySample&)> change;
    std::string want;
  } cases[] = {
      {"uplink short", [](auto& s) { s.uplink_short = true; },
       "warn upload-backpressure [upload] Your network upload can't keep up with the stream. Try lowering "
       "quality."},
      {"36 frames", [](auto& s) { s.frames = 36; }, ""},
      {"35 frames", [](auto& s) { s.frames = 35; },
       "warn encoder-overloaded [capture] Encoder is dropping frames (35/60 fps). Your CPU or GPU may be "
       "busy — try "
       "lowering quality."},
      {"frame gap 250.0", [](auto& s) { s.frame_gap_max_ms = 250.0; }, ""},
      {"frame gap 250.1", [](auto& s) { s.frame_gap_max_ms = 250.1; },
       "warn capture-stall [capture] Screen capture briefly stalled (250 ms gap). Possibly a display change "
       "or driver "
       "hiccup."},
      {"frame gap 1234.4", [](auto& s) { s.frame_gap_max_ms = 1234.4; },
       "warn capture-stall [capture] Screen capture briefly stalled (1234 ms gap). Possibly a display change "
       "or driver "
       "hiccup."},
      {"audio gap 250.0", [](auto& s) { s.audio_gap_max_ms = 250.0; }, ""},
      {"audio gap 300.6", [](auto& s) { s.audio_gap_max_ms = 300.6; },
       "warn audio-stall [capture] Audio capture briefly stalled (301 ms gap)."},
  };
  for (const auto& c : cases) {
    QualitySample s = good();
    c.change(s);
    // Fresh latches for each case: a kind already latched would stay silent and hide the warning
    // expected here.
    QualityLatches latches;
    EXPECT_EQ(describe(evaluate_quality_tick(s, latches)), c.want) << c.name;
  }
}

TEST(EvaluateQualityTick, WarnsOnceAndClearsAfterThreeGoodPeriodsInARow) {
  QualitySample bad = good();
  bad.frames = 35;
  QualitySample better = good();
  better.frames = 36;
  struct Step {
    QualitySample sample;
    std::string want;
  };
  const std::string warn =
      "warn encoder-overloaded [capture] Encoder is dropping frames (35/60 fps). Your CPU or GPU may be busy "
      "— try "
      "lowering quality.";
  // bad, good, bad (restarts the count), good, good, good -> clear, good
  const Step steps[] = {{bad, warn},  {better, ""}, {bad, ""},
                        {better, ""}, {better, ""}, {better, "clear encoder-overloaded"},
                        {better, ""}, {bad, warn}};
  // One set of latches goes through all the steps. The bad third period reports nothing because
  // the warning is still up, yet it sets the good count back to zero; the last one warns again
  // because the clear released the latch.
  QualityLatches latches;
  int i = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(describe(evaluate_quality_tick(step.sample, latches)), step.want) << "period " << i;
    ++i;
  }
}

TEST(EvaluateQualityTick, SeveralKindsInOnePeriodComeInKindOrder) {
  const QualitySample all_bad{10, 60, true, 400.0, 500.0};
  QualityLatches latches;
  auto events = evaluate_quality_tick(all_bad, latches);
  ASSERT_EQ(events.size(), 4u);
  const char* ids[] = {"upload-backpressure", "encoder-overloaded", "capture-stall", "audio-stall"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(std::get<WarningEvent>(events[i]).id, ids[i]);
  EXPECT_TRUE(evaluate_quality_tick(all_bad, latches).empty());

  // Upload recovers first; the others stay bad one more period.
  QualitySample mixed = all_bad;
  // Upload has its first good period here, so it clears on the third, two calls later. The other
  // three start counting one period after it and clear together one period later.
  mixed.uplink_short = false;
  EXPECT_TRUE(evaluate_quality_tick(mixed, latches).empty());
  EXPECT_TRUE(evaluate_quality_tick(good(), latches).empty());
  EXPECT_EQ(describe(evaluate_quality_tick(good(), latches)), "clear upload-backpressure");
  EXPECT_EQ(describe(evaluate_quality_tick(good(), latches)),
            "clear encoder-overloaded | clear capture-stall | clear audio-stall");
  // A cleared latch keeps no leftover count: the state equals that of a new stream.
  EXPECT_EQ(latches, QualityLatches{});
}

TEST(StatsLine, ShowsAKnownPeriod) {
  StatsPeriod p;
  p.video_frames = 59;
  p.video_keyframes = 1;
  // Byte figures are divided by 1024 and cut, not rounded: this gives 1023, and 16000 audio bytes
  // (15.6 kB) give 15. Write averages are the total divided by the frames or packets, here 420 us
  // shown as 0.4 ms.
  p.video_bytes = 1048575;  // 1023.999 kB
  p.video_max_frame_bytes = 150000;
  p.video_min_interval_us = 16240;
  p.video_max_interval_us = 17349;
  p.video_write_total_us = 59 * 420;
  p.video_write_max_us = 1940;
  p.audio_packets = 50;
  p.audio_bytes = 16000;
  p.audio_write_total_us = 50 * 36;
  p.audio_write_max_us = 260;
  p.audio_recv_gap_max_us = 21499;
  p.target_kbps = 7421;
  EXPECT_EQ(format_stats_line(p),
            "[Trellicast] stats: video 59 fps (1 key, 1023 kB/s, max-frame 146 kB, dt 16.2-17.3 ms, write "
            "0.4/1.9 ms "
            "avg/max) | audio 50 pkts/s (15 kB/s, write 0.04/0.3 ms avg/max, recv-gap-max 21 ms) | target 7421 kbps");

  EXPECT_EQ(format_stats_line(StatsPeriod{}),
            "[Trellicast] stats: video 0 fps (0 key, 0 kB/s, max-frame 0 kB, dt 0.0-0.0 ms, write 0.0/0.0 ms "
            "avg/max) | audio 0 pkts/s (0 kB/s, write 0.00/0.0 ms avg/max, recv-gap-max 0 ms) | target 0 kbps");
}

// The target gauges are read, never reset, and a lower frame rate asked for
// is what the frames are judged against.
TEST(StatsLine, TargetGaugesSurviveTheReadAndSetTheFrameRateJudged) {
  PumpCounters c;
  c.video_target_kbps = 1800;
  c.video_target_fps = 30;
  c.video_frames_captured = 30;
  const StatsPeriod first = take_stats(c);
  const StatsPeriod second = take_stats(c);
  EXPECT_EQ(second.target_kbps, 1800u);
  EXPECT_EQ(second.target_fps, 30u);
  EXPECT_NE(format_stats_line(second).find(" | target 1800 kbps"), std::string::npos);
  QualityLatches latches;
  EXPECT_TRUE(evaluate_quality_tick(quality_sample(first), latches).empty()) << "30 of 30 is no overload";
  // 17 of 30 is 57 %, under the 60 % limit; 18 would pass.
  c.video_frames_captured = 17;
  const auto events = evaluate_quality_tick(quality_sample(take_stats(c)), latches);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(std::get<WarningEvent>(events[0]).message.find("(17/30 fps)"), std::string::npos);
}

// Two writers record intervals of one parity each, so together they cover 0 to 399999 once.
// Whatever way the reader cuts the run into periods, the frames must add up to 400000 and the
// extremes must survive in some period.
TEST(PumpCounters, ReadAndResetLosesAndRepeatsNothingWhileWritersRun) {
  PumpCounters c;
  constexpr uint64_t kPerWriter = 200000;
  std::atomic<bool> done{false};
  uint64_t frames_seen = 0, max_seen = 0, min_seen = kNoMinimum;
  std::thread reader([&] {
    while (!done.load()) {
      const StatsPeriod p = take_stats(c);
      frames_seen += p.video_frames;
      max_seen = std::max(max_seen, p.video_max_interval_us);
      min_seen = std::min(min_seen, p.video_min_interval_us);
    }
  });
  std::vector<std::thread> writers;
  for (uint64_t w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (uint64_t i = 0; i < kPerWriter; ++i) {
        c.video_frames.fetch_add(1, std::memory_order_relaxed);
        raise_to(c.video_max_interval_us, i * 2 + w);
        lower_to(c.video_min_interval_us, 1000 + i * 2 + w);
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers have ended. Once the reader is joined too, its plain totals can be
  // read here, and one last take_stats() collects what it had not seen.
  done = true;
  reader.join();
  const StatsPeriod rest = take_stats(c);
  EXPECT_EQ(frames_seen + rest.video_frames, 2 * kPerWriter);
  EXPECT_EQ(std::max(max_seen, rest.video_max_interval_us), 2 * kPerWriter - 1);
  EXPECT_EQ(std::min(min_seen, rest.video_min_interval_us), 1000u);
}

// Runs `period(n)` before the n-th later tick (n = 1, 2, ...): the test plays
// one second of media per tick without waiting for it.
class ScriptedTicker : public PeriodTicker {
 public:
  explicit ScriptedTicker(std::function<void(int)> period) : period_(std::move(period)) {}
  void wait_next_tick(const std::stop_token&) override {
    // The first wait returns without calling period_. The second raises ticks_ to 2 and calls
    // period_(1), and so on. Nothing here blocks or looks at the stop token, so the script itself
    // has to bring the task to an end.
    if (ticks_++ > 0) period_(ticks_ - 1);
  }

 private:
  std::function<void(int)> period_;
  int ticks_ = 0;
};

class StatsTask : public ::testing::Test {
 protected:
  // frames[n-1] video frames in period n; after the list, the stream is stopped.
  void run(const std::vector<uint64_t>& frames) {
    ScriptedTicker ticker([&](int n) {
      if (n > static_cast<int>(frames.size())) {
        status.request_stop();
        return;
      }
      const uint64_t f = frames[static_cast<size_t>(n - 1)];
      // An empty period touches no counter, so the minimum interval keeps its "none" value.
      if (f == 0) return;
      counters.video_frames += f;
      // Both counts are needed: video_frames is what the stats line shows, video_frames_captured
      // is what the overload check judges.
      counters.video_frames_captured += f;
      counters.video_min_interval_us = 16600;
      counters.video_max_interval_us = 16700;
      counters.video_write_total_us += f * 1000;
    });
    run_stats_task(status, counters, ticker);
  }
  // Order matters: members are initialised as declared, and both app and status are built from
  // app_ptr.
  std::shared_ptr<tc_test::RecordingApp> app_ptr = std::make_shared<tc_test::RecordingApp>();
  tc_test::RecordingApp& app = *app_ptr;
  StreamStatus status{app_ptr};
  PumpCounters counters;
  tc_test::LogCapture logs;
};

TEST_F(StatsTask, FiveEmptyPeriodsEndTheStreamOnce) {
  run({0, 0, 0, 0, 0, 0, 0});
  auto errors = app.named(kEventStreamError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, std::string(kNoFramesError));
  EXPECT_EQ(status.phase(), StreamPhase::Failed);
  EXPECT_EQ(logs.count("[Trellicast] stats: "), 5u);  // ended in the fifth period
  EXPECT_EQ(logs.count("[Trellicast] stats/IDR task exiting"), 1u);
}

TEST_F(StatsTask, APeriodWithFramesResetsTheNoFrameCount) {
  // Eight empty periods in all, but never five in a row.
  run({0, 0, 0, 0, 60, 0, 0, 0, 0, 60});
  EXPECT_TRUE(app.named(kEventStreamError).empty());
  EXPECT_EQ(logs.count("[Trellicast] stats: video 60 fps"), 2u);
}

TEST_F(StatsTask, EmitsWarningsAndClearsAndResetsTheCounters) {
  // Empty periods in between change no latch.
  run({30, 0, 60, 60, 0, 60});
  auto warnings = app.named(kEventStreamWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload["id"], "encoder-overloaded");
  EXPECT_EQ(warnings[0].payload["message"],
            "Encoder is dropping frames (30/60 fps). Your CPU or GPU may be busy — try lowering quality.");
  auto clears = app.named(kEventStreamWarningClear);
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].payload, "encoder-overloaded");
  EXPECT_EQ(app.events().back().name, kEventStreamWarningClear);
  // Each period starts from zero: no frames carried over into the empty ones.
  EXPECT_EQ(
      logs.count(
          "[Trellicast] stats: video 0 fps (0 key, 0 kB/s, max-frame 0 kB, dt 0.0-0.0 ms, write 0.0/0.0"),
      2u);
  // Reset to the "none" value rather than 0, since lower_to() could never bring a 0 up to a real
  // interval.
  EXPECT_EQ(counters.video_min_interval_us.load(), kNoMinimum);
}

TEST_F(StatsTask, EndsAtTheNextTickOnceStoppedAndEmitsNothing) {
  // The stop arrives during the second wait, so the task has to check for it after waiting and
  // before it reads or logs a period.
  ScriptedTicker ticker([&](int) { status.request_stop(); });
  counters.video_frames = 0;
  run_stats_task(status, counters, ticker);
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(logs.count("[Trellicast] stats: "), 0u);
  EXPECT_EQ(logs.count("[Trellicast] stats/IDR task exiting"), 1u);
}

}  // namespace
}  // namespace trellicast
