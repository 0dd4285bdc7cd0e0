// The controller between the transport's feedback and the encoder: what it
// publishes for traces of feedback, what the encoder is asked for, and the
// keyframe gate it keeps.

#include "congestion/rate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace trellicast::congestion {
namespace {

constexpr int64_t kMs = 1000;
// These lookups run during static initialisation and are dereferenced directly, so the three names
// have to exist in the preset table.
const Preset& p540 = *find_preset("p540");
const Preset& p1080 = *find_preset("p1080");
const Preset& p2160 = *find_preset("p2160");

TEST(PlanVideo, VideoShareNeverAboveThePresetAndFewerPicturesBelowTheFloor) {
  // The cases take 280 kbit/s for audio before planning video: 1'770'000 leaves 1490 kbit/s. The
  // floor for 1920x1080 at 60 fps is 1920 x 1080 x 60 x 0.012 = 1'492'992 bit/s, so 1490 drops to
  // 30 fps while 1500 keeps 60.
  struct Case {
    const char* name;
    int64_t target_bps;
    const Preset* preset;
    uint32_t current_fps;
    VideoPlan want;
  } const cases[] = {
      {"no feedback: the preset", ceiling_bps(p1080), &p1080, 60, {8000, 60}},
      {"above the ceiling: still the preset", 50'000'000, &p1080, 60, {8000, 60}},
      {"the audio's share comes off", 6'280'000, &p1080, 60, {6000, 60}},
      // 0.012 bit per pixel at 1920x1080x60 is 1.49 Mbit/s.
      {"a 3 Mbit/s cap keeps 60", 3'000'000, &p1080, 60, {2720, 60}},
      {"just below the floor at 60: 30", 1'770'000, &p1080, 60, {1490, 30}},
      {"above the floor at 60", 1'780'000, &p1080, 60, {1500, 60}},
      {"well below it: 30", 1'200'000, &p1080, 60, {920, 30}},
      {"below 30's floor: 20", 1'000'000, &p1080, 30, {720, 20}},
      {"below 20's floor: stays at 20", 700'000, &p1080, 20, {420, 20}},
      // Back up needs 20 % over the floor: 1.79 Mbit/s of video for 60.
      {"30 -> 60 not yet", 2'060'000, &p1080, 30, {1780, 30}},
      {"30 -> 60", 2'080'000, &p1080, 30, {1800, 60}},
      {"p540 holds 60 down to 0.37 Mbit/s", 660'000, &p540, 60, {380, 60}},
      {"p2160's own rate is above the floor", ceiling_bps(p2160), &p2160, 60, {20000, 60}},
      {"never below the video's minimum", 0, &p540, 60, {150, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The current frame rate is an input because going up is harder than staying: 1780 kbit/s
    // would keep a stream at 60 fps, but does not bring one at 30 back up, which takes about 1792.
    // The gap stops the rate from flapping around the floor.
    const VideoPlan got = plan_video(c.target_bps, *c.preset, c.current_fps);
    EXPECT_EQ(got.bitrate_kbps, c.want.bitrate_kbps);
    EXPECT_EQ(got.fps, c.want.fps);
  }
  // The picture captured counts, not the preset's bound: p2160 of a 1080p screen keeps 60 fps.
  Preset small = p2160;
  // A target of 6 Mbit/s leaves 5720 kbit/s for video. That clears the 60 fps floor of a 1920x1080
  // picture, but not that of p2160's own size.
  small.width = 1920;
  small.height = 1080;
  EXPECT_EQ(plan_video(6'000'000, small, 60).fps, 60u);
  EXPECT_EQ(plan_video(6'000'000, p2160, 60).fps, 30u);
}

// A clock the test moves, and feedback built from a simple link.
class Trace {
 public:
  explicit Trace(const Preset& preset) {
    // The clock captures `this`, so the Trace must stay at its address for as long as the
    // controller may ask for the time. The atomic member already rules out copying and moving.
    auto c = RateController::create(preset, [this] { return now_us.load(); });
    EXPECT_TRUE(c.ok());
    controller = std::move(c).value();
  }

  // `ms` of packets sent at `send_bps`, fed back every 50 ms; the queue delay
  // grows by `queue_growth` (µs per ms sent) and every `lose_every`-th packet is lost.
  void transport(int64_t ms, int64_t send_bps, double queue_growth = 0, int lose_every = 0) {
    // Time between packets of 9600 bits: 1156 us at 8.3 Mbit/s. The product is 9.6 billion, beyond
    // 32 bits, hence the int64_t at the front.
    const int64_t interval_us = int64_t{1200} * 8 * 1'000'000 / send_bps;
    std::vector<PacketFeedback> batch;
    const int64_t end = now_us + ms * kMs;
    while (now_us < end) {
      batch.clear();
      for (int64_t t = now_us; t < now_us + 50 * kMs; t += interval_us) {
        // Arrival is 20 ms after sending plus the queue so far. With a growth of 300 the delay
        // rises by 300 ms per second, so packets sent at 8.3 Mbit/s arrive spread out by 1.3, at
        // about 6.4 Mbit/s. That is why the growing-queue case allows at most 6.5.
        PacketFeedback p{t, t + 20'000 + static_cast<int64_t>(queue_growth * static_cast<double>(t - start_) / 1000),
                         1200};
        // The counter runs on across batches, so 4 gives 25 % loss even when a batch is not a
        // multiple of four.
        if (lose_every != 0 && ++sent_ % lose_every == 0) p.arrival_us = kLostArrival;
        batch.push_back(p);
      }
      // Time moves first, so the controller hears of a batch after the interval in which it was
      // sent.
      now_us += 50 * kMs;
      controller->on_transport_feedback(batch);
    }
  }
  void remb(int64_t bps) { controller->on_remb(bps); }
  void sending(int64_t bps) { controller->on_sent_rate(bps); }
  void reports(int count, double lost) {
    for (int i = 0; i < count; ++i) {
      // Reports come one second apart, each with a round trip of 80 ms.
      now_us += 1000 * kMs;
      controller->on_receiver_report(lost, 80 * kMs);
    }
  }
  void wait(int64_t ms) { now_us += ms * kMs; }

  std::atomic<int64_t> now_us{1'000'000'000};
  std::shared_ptr<RateController> controller;

 private:
  // Has to equal the initial now_us, so that the queue delay starts from zero.
  int64_t start_ = 1'000'000'000;
  int sent_ = 0;
};

TEST(RateController, TracesOfFeedback) {
  const int64_t ceiling = ceiling_bps(p1080);
  struct Case {
    const char* name;
    std::function<void(Trace&)> play;
    // Equal bounds demand an exact target; a range is used where the cut depends on how the
    // estimator reacts.
    int64_t min_bps, max_bps;
    bool congested;
    VideoPlan plan;  // for the encoder now running at 60 fps; 0 where the range decides
  } const cases[] = {
      {"nothing heard: the ceiling", [](Trace&) {}, ceiling, ceiling, false, {8000, 60}},
      {"a steady link: stays at the ceiling", [](Trace& t) { t.transport(3000, 8'300'000); }, ceiling, ceiling,
       false, {8000, 60}},
      {"REMB caps it", [](Trace& t) { t.remb(3'000'000); }, 3'000'000, 3'000'000, true, {2720, 60}},
      {"REMB's cut no longer congests a second later",
       [](Trace& t) {
         // The second REMB repeats the first 1.5 s later. It is not a new cut, so the cap stays at
         // 3 Mbit/s while the congested state has lapsed.
         t.remb(3'000'000);
         t.wait(1500);
         t.remb(3'000'000);
       },
       3'000'000, 3'000'000, false, {2720, 60}},
      // A still screen sends little, and a receiver's REMB follows what arrives.
      {"a low REMB while we send far less is no cap",
       [](Trace& t) {
         t.sending(60'000);
         t.remb(200'000);
       },
       ceiling, ceiling, false, {8000, 60}},
      {"a low REMB while we send about as much is one",
       [](Trace& t) {
         t.sending(8'000'000);
         t.remb(3'000'000);
       },
       3'000'000, 3'000'000, true, {2720, 60}},
      {"what we sent long ago does not count",
       [](Trace& t) {
         // Three seconds on, the 60 kbit/s figure is too old to excuse a low REMB, so this one
         // caps the rate.
         t.sending(60'000);
         t.wait(3000);
         t.remb(3'000'000);
       },
       3'000'000, 3'000'000, true, {2720, 60}},
      {"a higher REMB lifts the cap even while we send little",
       [](Trace& t) {
         // The first REMB caps at 2 Mbit/s. The 1 Mbit/s one arrives while little is sent and is
         // ignored, and 3 Mbit/s then raises the cap. The wait lets the congestion of the first
         // cut run out, so the case ends uncongested.
         t.sending(8'000'000);
         t.remb(2'000'000);
         t.wait(1500);
         t.sending(60'000);
         t.remb(1'000'000);
         t.remb(3'000'000);
       },
       3'000'000, 3'000'000, false, {2720, 60}},
      {"a growing queue cuts below what got through", [](Trace& t) { t.transport(2000, 8'300'000, 300); },
       floor_bps(p1080), 6'500'000, true, {}},
      {"heavy loss in receiver reports cuts", [](Trace& t) { t.reports(3, 0.25); }, floor_bps(p1080),
       ceiling * 9 / 10, true, {}},
      {"light loss does not", [](Trace& t) { t.reports(5, 0.01); }, ceiling, ceiling, false, {8000, 60}},
      {"heavy transport-wide loss cuts", [](Trace& t) { t.transport(2000, 8'300'000, 0, 4); },
       floor_bps(p1080), ceiling * 9 / 10, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller and clock for each case, so no cap or loss history carries over.
    Trace t(p1080);
    c.play(t);
    const int64_t target = t.controller->target_bps();
    EXPECT_GE(target, c.min_bps);
    EXPECT_LE(target, c.max_bps);
    EXPECT_EQ(target, t.controller->estimate().target_bps);
    EXPECT_EQ(t.controller->congested(), c.congested);
    if (c.plan.fps != 0) {
      EXPECT_EQ(plan_video(target, p1080, 60), c.plan);
    }
  }
}

TEST(RateController, RetransmitsTwiceOnLossOnlyWhileTheLinkHasRoom) {
  struct Case {
    const char* name;
    std::function<void(Trace&)> play;
    bool twice;
  } const cases[] = {
      {"nothing heard", [](Trace&) {}, false},
      {"5 % loss at the ceiling: the link's own loss", [](Trace& t) { t.reports(5, 0.05); }, true},
      {"the loss is gone again",
       [](Trace& t) {
         // Two clean reports are enough to switch the doubling off again.
         t.reports(5, 0.05);
         t.reports(2, 0);
       },
       false},
      {"heavy loss: a queue we fill", [](Trace& t) { t.reports(3, 0.25); }, false},
      {"loss under a REMB cap", [](Trace& t) {
         // The high sent rate comes first so that the REMB counts as a cap. The same 5 % loss that
         // turns doubling on at the ceiling must then leave it off.
         t.sending(8'000'000);
         t.remb(3'000'000);
         t.reports(5, 0.05);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace t(p1080);
    c.play(t);
    EXPECT_EQ(t.controller->retransmit_twice().load(), c.twice);
  }
}

TEST(RateController, KeyframeRequestsPassOncePerRoundTripWhileCongested) {
  Trace t(p1080);
  EXPECT_TRUE(t.controller->on_keyframe_request());
  EXPECT_TRUE(t.controller->on_keyframe_request()) << "uncongested: every request passes";
  // Longer than the 300 ms round trip set below, so the requests that just passed do not hold back
  // the first congested one.
  t.wait(400);
  t.remb(2'000'000);  // a cut: congested for a second
  // No loss is reported here; the call is made for its round-trip time.
  t.controller->on_receiver_report(0, 300 * kMs);
  ASSERT_TRUE(t.controller->congested());
  EXPECT_EQ(t.controller->rtt_us(), 300 * kMs);
  EXPECT_TRUE(t.controller->on_keyframe_request()) << "the first in a round trip";
  EXPECT_FALSE(t.controller->on_keyframe_request());
  EXPECT_FALSE(t.controller->on_keyframe_request());
  // 200 ms is inside the round trip, and 150 more make 350 ms. That is still within the second of
  // congestion, so the release comes from the elapsed round trip and not from the congestion
  // ending.
  t.wait(200);
  EXPECT_FALSE(t.controller->poll_keyframe());
  t.wait(150);
  EXPECT_TRUE(t.controller->poll_keyframe()) << "the held ones, as one, once the round trip is over";
  EXPECT_FALSE(t.controller->poll_keyframe());
}

// Feedback from GStreamer's threads, the target read by the media path and
// keyframe requests from the RTCP worker, all at once.
TEST(RateController, TakesFeedbackFromSeveralThreadsWhileTheTargetIsRead) {
  // No clock is passed, so this controller runs on real time, and the feedback below takes its
  // send times from steady_now_us.
  auto created = RateController::create(p540);
  ASSERT_TRUE(created.ok());
  auto c = std::move(created).value();
  std::atomic<bool> done{false};
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    std::vector<PacketFeedback> batch(40);
    for (int i = 0; i < 300; ++i) {
      const int64_t t0 = RateController::steady_now_us();
      for (size_t k = 0; k < batch.size(); ++k) {
        const int64_t sent = t0 + static_cast<int64_t>(k) * 1000;
        batch[k] = {sent, sent + 20'000, 1200};
      }
      c->on_transport_feedback(batch);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      c->on_remb(1'000'000 + i * 1000);
      c->on_receiver_report(0.01, 50 * kMs);
    }
  });
  threads.emplace_back([&] {
    while (!done) {
      (void)c->on_keyframe_request();
      (void)c->poll_keyframe();
    }
  });
  int64_t low = INT64_MAX, high = 0;
  // The reads overlap the writers in no fixed order, so the values seen are held to the floor and
  // the ceiling and to nothing more exact.
  for (int i = 0; i < 20000; ++i) {
    const int64_t v = c->target_bps();
    low = std::min(low, v);
    high = std::max(high, v);
  }
  // The first two threads end by themselves and are joined by position, so the order in which they
  // were added matters.
  threads[0].join();
  threads[1].join();
  // Must come before clear(): destroying a jthread joins it, and the keyframe thread loops until
  // it sees this flag.
  done = true;
  threads.clear();
  EXPECT_GE(low, floor_bps(p540));
  EXPECT_LE(high, ceiling_bps(p540));
  // Compared after the writers have finished; earlier, an update could fall between the two reads.
  EXPECT_EQ(c->target_bps(), c->estimate().target_bps);
}

}  // namespace
}  // namespace trellicast::congestion
