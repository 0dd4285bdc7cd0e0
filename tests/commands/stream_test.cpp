// The stream commands: argument decoding through the command table, and the
// start failures with their exact messages against real local servers.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "commands/stream.h"
#include "support/fake_capture.h"
#include "support/ingest.h"
#include "support/log_capture.h"
#include "support/recording_app.h"
#include "support/xvfb.h"  // ScopedEnv
#include "stream/publisher.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Dispatched {
  bool known = false;
  std::optional<CommandResult> result;
};

Dispatched call(Dispatcher& d, std::string_view name, const json& args) {
  std::promise<CommandResult> done;
  Dispatched out;
  out.known = d.dispatch(name, args, [&](CommandResult r) { done.set_value(std::move(r)); });
  if (out.known) {
    auto f = done.get_future();
    if (f.wait_for(30s) == std::future_status::ready) out.result = f.get();
  }
  return out;
}

json start_args(const std::string& quality, const std::string& url = "http://127.0.0.1:9/whip") {
  return json{{"args", {{"access_token", "secret-token"}, {"whip_url", url}, {"quality", quality}}}};
}

// Plays the native layer's part: every 10 ms the live fake capture delivers
// an IDR (while `video`) and 20 ms of silence (while `audio`). Stops with
// stop() or when it goes out of scope.
class Feeder {
 public:
  Feeder(tc_test::FakeCapture& fake, bool with_video, bool with_audio) : video(with_video), audio(with_audio) {
    thread_ = std::jthread([this, &fake](std::stop_token stop) {
      const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
      std::vector<float> pcm(960, 0.0f);
      while (!stop.stop_requested()) {
        if (auto n = fake.last(); n && !n->destroyed()) {
          if (this->video) n->video(idr, true, 1'000'000);
          if (this->audio) n->audio(pcm, 1'000'000);
        }
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<bool> video;
  std::atomic<bool> audio;

 private:
  std::jthread thread_;
};

class StreamCommands : public ::testing::Test {
 protected:
  std::shared_ptr<tc_test::RecordingApp> app = std::make_shared<tc_test::RecordingApp>();
  std::shared_ptr<StreamState> state = std::make_shared<StreamState>();
  Dispatcher d;
  void SetUp() override { register_stream_commands(d, app, state); }
};

TEST_F(StreamCommands, NamesAreExactAndCaseSensitive) {
  for (const char* name : {"Start_stream", "STOP_STREAM", "start-stream", "startStream", ""}) {
    EXPECT_FALSE(call(d, name, json::object()).known) << name;
  }
  EXPECT_EQ(unknown_command_message("Start_stream"), "command Start_stream not found");
}

TEST_F(StreamCommands, ArgumentErrorsNameTheCommandAndTheArgumentBeforeAnythingRuns) {
  tc_test::LogCapture logs;
  struct Case {
    const char* name;
    json args;
    std::string want;
  } cases[] = {
      {"no args", json::object(), "invalid args `args` for command `start_stream`: missing required argument"},
      {"args not an object", json{{"args", "p540"}},
       "invalid args `args` for command `start_stream`: expected an object, got a string"},
      {"unknown quality", start_args("p720"),
       "invalid args `args` for command `start_stream`: unknown quality `p720`, expected one of p540, p1080, p1296, "
       "p2160"},
      {"quality differs in case", start_args("P540"),
       "invalid args `args` for command `start_stream`: unknown quality `P540`, expected one of p540, p1080, p1296, "
       "p2160"},
      {"numeric quality", json{{"args", {{"access_token", "t"}, {"whip_url", "http://x/"}, {"quality", 540}}}},
       "invalid args `args` for command `start_stream`: field `quality` must be a string"},
      {"missing whip_url", json{{"args", {{"access_token", "t"}, {"quality", "p540"}}}},
       "invalid args `args` for command `start_stream`: missing field `whip_url`"},
      {"null access_token", json{{"args", {{"access_token", nullptr}, {"whip_url", "http://x/"}, {"quality", "p540"}}}},
       "invalid args `args` for command `start_stream`: field `access_token` must be a string"},
  };
  for (auto& c : cases) {
    auto r = call(d, "start_stream", c.args);
    ASSERT_TRUE(r.known && r.result) << c.name;
    ASSERT_FALSE(r.result->ok()) << c.name;
    EXPECT_EQ(r.result->error().render(), c.want) << c.name;
  }
  EXPECT_EQ(logs.count("capture started"), 0u);
  EXPECT_EQ(logs.count("secret-token"), 0u);
}

TEST_F(StreamCommands, StopWithoutASessionAnswersNullAtOnceAndTwiceIsLikeOnce) {
  tc_test::LogCapture logs;
  for (int i = 0; i < 2; ++i) {
    auto r = call(d, "stop_stream", json::object());
    ASSERT_TRUE(r.known && r.result && r.result->ok());
    EXPECT_TRUE(r.result->value().is_null());
  }
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(app->events().empty());
}

// ---- start failures ---------------------------------------------------------

class StartFailures : public ::testing::Test {
 protected:
  tc_test::ScopedEnv loopback_{"TRELLICAST_ICE_LOOPBACK", "1"};
  tc_test::FakeCapture fake;
  std::shared_ptr<tc_test::RecordingApp> app = std::make_shared<tc_test::RecordingApp>();
  tc_test::LogCapture logs;
};

TEST_F(StartFailures, NoPermissionMeansNothingElseHappensAndTheRemedyFitsTheNo) {
  struct Case {
    tc_screen_access access;  // as the native layer answers it
    std::string_view text;
  };
  // The display's no (X11) and the dialog's no (the portal) each get their own remedy.
  const Case cases[] = {{TC_SCREEN_UNREACHABLE, kScreenUnreachable}, {TC_SCREEN_REFUSED, kScreenSharingRefused}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tc_test::FakeCapture fresh;
    fresh.screen_access(c.access);
    StreamState state;
    Status st = start_stream(app, state, StartArgs{"t", "http://127.0.0.1:9/whip", *find_preset("p540")},
                             tc_test::FakeCapture::api());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().render(), c.text);
    EXPECT_TRUE(st.error().render().ends_with(".")) << st.error().render();
    EXPECT_EQ(fresh.permission_requests(), 1);
    EXPECT_TRUE(fresh.calls().empty());
    EXPECT_EQ(state.slot, nullptr);
    EXPECT_EQ(logs.count("capture started"), 0u);
  }
  EXPECT_EQ(std::string_view(kScreenSharingRefused).find("display"), std::string_view::npos);
}

TEST_F(StartFailures, BadWhipUrlFailsBeforeAnyCapture) {
  StreamState state;
  Status st = start_stream(app, state, StartArgs{"t", "/whip/relative", *find_preset("p540")}, tc_test::FakeCapture::api());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().render().starts_with("bad whip_url: ")) << st.error().render();
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(logs.count("capture started"), 0u);
}

// WHIP failures after capture is up: the whole chain is the message, and a
// resource the server made is deleted again (one DELETE), none otherwise.
TEST_F(StartFailures, WhipFailuresDeleteOnlyAResourceTheServerMade) {
  struct Case {
    std::vector<std::string> ingest_args;
    std::string want;  // whole message, or its start when it ends in '*'
    int deletes;
  } cases[] = {
      {{"--status", "403", "--body", "forbidden"}, "WHIP POST offer status 403 Forbidden: forbidden", 0},
      {{"--no-location"}, "WHIP POST missing Location header", 0},
      // 201 with a Location, and an answer that is no SDP.
      {{"--answer", "this is not an SDP answer"}, "*", 1},
  };
  for (auto& c : cases) {
    tc_test::IngestServer ingest(c.ingest_args);
    // Video and audio flow from the fake native layer as soon as it starts.
    Feeder feeder(fake, true, true);
    PublisherOptions opts;
    opts.capture_api = &tc_test::FakeCapture::api();
    auto p = Publisher::start(app, StartArgs{"t", ingest.whip_url(), *find_preset("p540")}, opts);
    feeder.stop();
    ASSERT_FALSE(p.ok()) << c.want;
    std::string got = p.error().render();
    if (c.want.ends_with('*')) {
      EXPECT_FALSE(got.empty());
    } else {
      EXPECT_EQ(got, c.want);
    }
    auto stats = ingest.stats();
    EXPECT_EQ(stats.value("deletes", -1), c.deletes) << got;
    if (c.deletes == 1) {
      ASSERT_EQ(stats["sessions"].size(), 1u) << stats.dump(2);
      EXPECT_TRUE(stats["sessions"][0].value("delete_received", false)) << stats.dump(2);
    }
    // Everything was released: the native capture was stopped and destroyed.
    EXPECT_EQ(fake.live_objects(), 0) << got;
  }
}

// A POST that fails is told at once, not after the wait for the first
// picture, and in preference to the capture's failure; the capture is stopped.
TEST_F(StartFailures, AFailedPostIsReportedAtOnceWhileTheCaptureHasNoPicture) {
  struct Case {
    const char* name;
    std::vector<std::string> ingest_args;  // no ingest: nothing listens
    std::string want_prefix;
  } cases[] = {
      {"status 500", {"--status", "500", "--body", "broken"}, "WHIP POST offer status 500 Internal Server Error: broken"},
      {"nothing listening", {}, "WHIP POST offer failed: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<tc_test::IngestServer> ingest;
    if (!c.ingest_args.empty()) ingest.emplace(c.ingest_args);
    Feeder feeder(fake, false, true);  // sound, never a picture
    PublisherOptions opts;
    opts.capture_api = &tc_test::FakeCapture::api();
    const std::string url = ingest ? ingest->whip_url() : "http://127.0.0.1:9/whip";
    // Timed from the capture's creation: the peer's set-up before it takes
    // a part of a second on a loaded machine, and is not what is measured.
    std::atomic<int64_t> captured_at{0};
    std::jthread watch([&, before = fake.last()](std::stop_token stop) {
      while (!stop.stop_requested() && fake.last() == before) std::this_thread::sleep_for(1ms);
      captured_at = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    auto p = Publisher::start(app, StartArgs{"t", url, *find_preset("p540")}, opts);
    const auto returned = std::chrono::steady_clock::now();
    watch.request_stop();
    watch.join();
    feeder.stop();
    ASSERT_FALSE(p.ok());
    EXPECT_TRUE(p.error().render().starts_with(c.want_prefix)) << p.error().render();
    const auto took = returned - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(captured_at.load()));
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const auto calls = fake.calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"create", "start", "stop", "destroy"}));
    EXPECT_EQ(fake.live_objects(), 0);
    if (ingest) EXPECT_EQ(ingest->stats().value("deletes", -1), 0);
  }
}

// The WHIP exchange runs while the capture warms up. A capture that then
// delivers audio but no video fails the start with the same message as when
// nothing had been posted, and the resource posted meanwhile is deleted again.
TEST_F(StartFailures, AudioWithoutVideoFailsAfterFiveSecondsAndDeletesWhatWasPosted) {
  tc_test::IngestServer ingest;
  Feeder feeder(fake, false, true);
  PublisherOptions opts;
  opts.capture_api = &tc_test::FakeCapture::api();
  auto t0 = std::chrono::steady_clock::now();
  auto p = Publisher::start(app, StartArgs{"t", ingest.whip_url(), *find_preset("p1296")}, opts);
  auto took = std::chrono::steady_clock::now() - t0;
  feeder.stop();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().render(), "video capture didn't produce a frame within 5s");
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
  auto n = fake.last();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->width, 2304);
  EXPECT_EQ(n->height, 1296);
  EXPECT_EQ(n->fps, 60);
  EXPECT_EQ(n->bitrate_kbps, 12000u);
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"create", "start", "stop", "destroy"}));
  EXPECT_EQ(fake.live_objects(), 0);
  auto stats = ingest.stats();
  EXPECT_EQ(stats.value("posts", -1), 1) << stats.dump(2);
  EXPECT_EQ(stats.value("deletes", -1), 1) << stats.dump(2);
}

// A silent desktop may deliver no audio at all for a while: the start does
// not wait for it, and the capture-ready line follows once audio comes.
TEST_F(StartFailures, ASilentDesktopStartsWithoutWaitingForAudio) {
  tc_test::IngestServer ingest;
  Feeder feeder(fake, true, false);
  PublisherOptions opts;
  opts.capture_api = &tc_test::FakeCapture::api();
  auto p = Publisher::start(app, StartArgs{"t", ingest.whip_url(), *find_preset("p540")}, opts);
  ASSERT_TRUE(p.ok()) << p.error().render();
  EXPECT_EQ((*p)->phase(), StreamPhase::Live);
  EXPECT_EQ(logs.count("[Trellicast] capture ready"), 0u);

  feeder.audio = true;
  for (int i = 0; i < 200 && logs.count("[Trellicast] capture ready") == 0; ++i) std::this_thread::sleep_for(10ms);
  auto ready = logs.matching("[Trellicast] capture ready: video first frame +");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].ends_with(" ms (from capture-loop start)")) << ready[0];
  EXPECT_NE(ready[0].find(" ms, audio first buffer +"), std::string::npos) << ready[0];
  (*p)->stop();
  feeder.stop();
  EXPECT_EQ(ingest.stats().value("deletes", -1), 1);
  EXPECT_TRUE(app->named(kEventStreamError).empty());
}

// A session that is let go of without stop() still ends everything it
// started: its media threads, the WHIP resource and the capture.
TEST(PublisherLifetime, ReleasingTheSessionRunsTheStopSequence) {
  tc_test::FakeCapture fake;
  tc_test::LogCapture logs;
  auto app = std::make_shared<tc_test::RecordingApp>();
  tc_test::IngestServer ingest;
  Feeder feeder(fake, true, true);
  PublisherOptions opts;
  opts.capture_api = &tc_test::FakeCapture::api();
  auto p = Publisher::start(app, StartArgs{"t", ingest.whip_url(), *find_preset("p540")}, opts);
  ASSERT_TRUE(p.ok()) << p.error().render();
  EXPECT_EQ((*p)->phase(), StreamPhase::Live);
  p->reset();
  feeder.stop();
  EXPECT_EQ(ingest.stats().value("deletes", -1), 1);
  EXPECT_EQ(fake.live_objects(), 0);
  EXPECT_EQ(logs.count("[Trellicast] capture loop exiting"), 1u);
  EXPECT_TRUE(app->named(kEventStreamError).empty());
}

}  // namespace
}  // namespace trellicast
