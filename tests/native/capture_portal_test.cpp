// The native capture on a real headless Wayland session: the ScreenCast portal (with a
// chooser that needs no human), PipeWire, pipewire-pulse, sway. The capture runs in
// portal_probe as the session's user; skipped with the reason where no session can be made.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "h264_decode.h"
#include "support/process.h"
#include "support/wayland_session.h"

namespace tc_test {
namespace {

using namespace std::chrono_literals;

// One row of the probe's units.tsv, its columns in the order of these fields. `bytes` is the
// length of the unit's slice of video.h264, and `arrival` counts nanoseconds.
struct Unit {
  uint64_t ts = 0;
  size_t bytes = 0;
  bool key = false;
  uint32_t width = 0, height = 0;
  uint64_t arrival = 0;
};

struct ProbeResult {
  std::string output;
  std::vector<Unit> units;
  std::vector<std::vector<uint8_t>> access_units;
  std::vector<std::pair<uint64_t, float>> audio;  // arrival of each chunk and its peak
  bool has(const std::string& needle) const { return output.find(needle) != std::string::npos; }
};

// A file that cannot be opened reads as an empty string, so a run that wrote no units yields empty
// lists in finish() instead of an error.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PortalCapture : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so killed parts, a denying chooser or a stored token
  // in one test's session object do not carry over. A skip here keeps the test body from running.
  void SetUp() override {
    session_ = std::make_unique<WaylandSession>();
    if (!session_->up()) GTEST_SKIP() << session_->skip_reason();
  }

  // TC_PORTAL_PROBE runs another build of the probe (a sanitizer build, say).
  std::string probe_path() const {
    const char* other = std::getenv("TC_PORTAL_PROBE");
    // A variable that is set but empty counts as unset.
    return other != nullptr && other[0] != '\0' ? other : TC_PROBE_PATH;
  }

  // Starts a capture in the session; finish() collects it. ask_first: screen access is
  // requested in the same process first, as a stream start does.
  std::unique_ptr<ChildProcess> start_probe(const std::string& name, int w, int h, int fps, double seconds,
                                            bool audio = false,
                                            const std::map<std::string, std::string>& env = {},
                                            bool ask_first = false) {
    out_ = session_->user_folder(name);
    std::vector<std::string> argv{probe_path(), "capture", out_, std::to_string(w), std::to_string(h),
                                  std::to_string(fps), std::to_string(seconds)};
    if (audio) argv.push_back("audio");
    if (ask_first) argv.push_back("ask-first");
    return session_->run(argv, env);
  }

  // Turns an ended run into a ProbeResult. The wait's outcome is not asserted here; callers judge
  // the run by its output and units.
  ProbeResult finish(ChildProcess& p, std::chrono::milliseconds timeout) {
    ProbeResult r;
    p.wait(timeout);
    r.output = p.output();
    // A sanitizer build of the probe (TC_PORTAL_PROBE) reports here.
    EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
    // UndefinedBehaviorSanitizer words its findings this way, and such a line need not contain
    // "Sanitizer".
    EXPECT_EQ(r.output.find("runtime error:"), std::string::npos) << r.output;
    std::istringstream units(read_all(out_ + "/units.tsv"));
    Unit u;
    // Read as a number because extracting into a bool fails on anything but 0 or 1, which would
    // end the loop early.
    int key = 0;
    // Stops at the first row with a missing or malformed field, so a last row cut short of its
    // columns is dropped.
    while (units >> u.ts >> u.bytes >> key >> u.width >> u.height >> u.arrival) {
      u.key = key != 0;
      r.units.push_back(u);
    }
    std::string video = read_all(out_ + "/video.h264");
    // The video file has no index of its own; the unit sizes cut it. Sizes 100 and 50 give bytes
    // 0-99 and 100-149, and if the file held just 120 bytes the second unit would be left out.
    size_t at = 0;
    for (const Unit& x : r.units) {
      if (at + x.bytes > video.size()) break;
      r.access_units.emplace_back(video.begin() + static_cast<ptrdiff_t>(at),
                                  video.begin() + static_cast<ptrdiff_t>(at + x.bytes));
      at += x.bytes;
    }
    std::istringstream audio(read_all(out_ + "/audio.tsv"));
    uint64_t ts = 0;
    size_t frames = 0;
    float peak = 0;
    while (audio >> ts >> frames >> peak) r.audio.emplace_back(ts, peak);
    return r;
  }

  ProbeResult capture(const std::string& name, int w, int h, int fps, double seconds, bool audio = false) {
    auto p = start_probe(name, w, h, fps, seconds, audio);
    // The limit is the capture time plus a minute for starting and stopping: 4 s gives 64 s.
    return finish(*p, std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 60s);
  }

  // "true"/"false" from the permission calls, run in the session.
  std::string permission(const std::string& call) {
    // `call` is the probe's whole command, "check" or "request".
    auto p = session_->run({probe_path(), call});
    p->wait(60s);
    last_output_ = p->output();
    if (last_output_.find("permission: true") != std::string::npos) return "true";
    if (last_output_.find("permission: false") != std::string::npos) return "false";
    // Equals neither answer, so the caller's comparison fails and shows what the probe printed.
    return "no answer: " + last_output_;
  }

  std::string token_path() const {
    return session_->env().at("XDG_DATA_HOME") + "/app.corvel.trellicast/screencast-restore-token";
  }

  std::unique_ptr<WaylandSession> session_;
  std::string out_;
  std::string last_output_;
};

// The decoded pictures of a run, in order (the stream starts with a keyframe).
std::vector<DecodedPicture> decode(const ProbeResult& r) {
  // One decoder takes the whole run in order, since later pictures build on earlier ones. A unit
  // may yield no picture, so indexes here need not match r.units.
  H264Decoder dec;
  std::vector<DecodedPicture> out;
  for (const auto& au : r.access_units)
    if (auto p = dec.decode(au)) out.push_back(std::move(*p));
  return out;
}

struct PacingCase {
  const char* name;
  bool moving;  // a client that redraws every frame, or a still screen
};

TEST_F(PortalCapture, FramesAtTheBoundedSizeAndSteadyPace) {
  const PacingCase cases[] = {{"moving", true}, {"still", false}};
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_->control({"client", c.moving ? "start" : "stop"}));
    const int fps = 60;  // the rate every preset streams at
    const double seconds = 4;
    ProbeResult r = capture(std::string("pace-") + c.name, 960, 540, fps, seconds);
    ASSERT_TRUE(r.has("start returned 0")) << r.output;
    EXPECT_TRUE(r.has("screen capture backend: ScreenCast portal + PipeWire")) << r.output;
    EXPECT_TRUE(r.has("capture 1920x1080 -> encoded 960x540")) << r.output;
    EXPECT_TRUE(r.has("PipeWire: first picture BGR")) << r.output;
    ASSERT_GE(r.units.size(), 10u) << r.output;
    EXPECT_TRUE(r.units.front().key);
    for (const Unit& u : r.units) {
      EXPECT_EQ(u.width, 960u);
      EXPECT_EQ(u.height, 540u);
    }
    // Steady: the rate holds from the first unit on, with no long gap, whether or not the
    // screen changes (a still screen is repeated).
    double span_s = static_cast<double>(r.units.back().arrival - r.units.front().arrival) / 1e9;
    double rate = static_cast<double>(r.units.size() - 1) / span_s;
    EXPECT_NEAR(rate, fps, fps * 0.15) << r.units.size() << " units in " << span_s << " s";
    EXPECT_GT(span_s, seconds - 1.5);
    uint64_t max_gap = 0;
    for (size_t i = 1; i < r.units.size(); ++i) max_gap = std::max(max_gap, r.units[i].arrival - r.units[i - 1].arrival);
    EXPECT_LT(max_gap, 250'000'000u) << "a gap of " << max_gap / 1'000'000 << " ms";

    std::vector<DecodedPicture> pics = decode(r);
    ASSERT_GE(pics.size(), r.units.size() - 2);
    EXPECT_EQ(pics.front().width, 960);
    EXPECT_EQ(pics.front().height, 540);
    // Whether the picture changed between the first and the last second.
    const DecodedPicture& a = pics[pics.size() / 8];
    const DecodedPicture& b = pics.back();
    size_t differing = 0;
    for (size_t i = 0; i < a.y.size(); ++i) differing += std::abs(a.y[i] - b.y[i]) > 24 ? 1 : 0;
    if (c.moving)
      EXPECT_GT(differing, a.y.size() / 1000) << "the moving client left no trace";
    else
      EXPECT_LT(differing, a.y.size() / 1000) << "a still screen changed";
  }
}

TEST_F(PortalCapture, RestoreTokenStartsWithoutTheChooser) {
  EXPECT_EQ(permission("check"), "false") << "no token yet";
  ASSERT_EQ(permission("request"), "true") << last_output_;
  struct stat st{};
  ASSERT_EQ(::stat(token_path().c_str(), &st), 0) << token_path();
  // The mask strips the file type bits, leaving read and write for the owner and nothing for
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string first_token = read_all(token_path());
  EXPECT_EQ(permission("check"), "true");

  // A chooser that refuses everything: only the token can start a session now.
  ASSERT_TRUE(session_->control({"chooser", "deny"}));
  session_->control({"client", "start"});
  ProbeResult r = capture("token", 960, 540, 30, 3);
  ASSERT_TRUE(r.has("start returned 0")) << r.output;
  EXPECT_GE(r.units.size(), 20u) << r.output;
  // The token the portal returned this time is kept for the next start.
  EXPECT_FALSE(read_all(token_path()).empty());
  // The chooser still refuses, so this start depends on what the previous capture left in the
  // token file.
  ProbeResult again = capture("token-again", 960, 540, 30, 1);
  EXPECT_TRUE(again.has("start returned 0")) << again.output;
  EXPECT_EQ(permission("check"), "true");
}

TEST_F(PortalCapture, DenyingChooserGivesNoPermission) {
  ASSERT_TRUE(session_->control({"chooser", "deny"}));
  EXPECT_EQ(permission("request"), "false") << last_output_;
  EXPECT_NE(last_output_.find("access: refused"), std::string::npos) << last_output_;
  EXPECT_NE(last_output_.find("portal: the ScreenCast request was answered 1 (denied or cancelled)"),
            std::string::npos)
      << last_output_;
  EXPECT_EQ(permission("check"), "false");
  ProbeResult r = capture("denied", 960, 540, 30, 1);
  EXPECT_TRUE(r.has("start returned -1")) << r.output;
  EXPECT_TRUE(r.has("screen sharing was not allowed in the system dialog")) << r.output;
  EXPECT_TRUE(r.units.empty());
}

// A portal that grants without a restore token (no persistence offered, or "remember"
// declined): the grant holds for the run, and a start (check, then capture) asks once.
TEST_F(PortalCapture, GrantWithoutTokenIsAskedOnceForCheckAndCapture) {
  ASSERT_TRUE(session_->control({"chooser", "ask", "1", "no-token"}));
  ASSERT_TRUE(session_->control({"client", "start"}));
  auto p = start_probe("no-token", 640, 360, 30, 2, false, {}, true);
  ProbeResult r = finish(*p, 60s);
  EXPECT_TRUE(r.has("access: allowed")) << r.output;
  EXPECT_TRUE(r.has("check: true")) << "a grant without a token is a grant for this run\n" << r.output;
  ASSERT_TRUE(r.has("start returned 0")) << r.output;
  EXPECT_GE(r.units.size(), 20u) << r.output;
  struct stat st{};
  EXPECT_NE(::stat(token_path().c_str(), &st), 0) << "the portal gave a token after all";
  std::string chooser = session_->part_log("chooser");
  size_t asked = 0;
  for (size_t at = 0; (at = chooser.find("chooser: asked", at)) != std::string::npos; ++at) ++asked;
  EXPECT_EQ(asked, 1u) << chooser << r.output;
  // A new run has no grant: nothing was remembered. Two requests at once (the launch's and
  // the page's) share one dialog.
  EXPECT_EQ(permission("check"), "false") << last_output_;
  auto twice = session_->run({probe_path(), "request-twice"});
  twice->wait(60s);
  std::string out = twice->output();
  size_t allowed = 0;
  for (size_t at = 0; (at = out.find("access: allowed", at)) != std::string::npos; ++at) ++allowed;
  EXPECT_EQ(allowed, 2u) << out;
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  chooser = session_->part_log("chooser");
  asked = 0;
  for (size_t at = 0; (at = chooser.find("chooser: asked", at)) != std::string::npos; ++at) ++asked;
  EXPECT_EQ(asked, 2u) << "one more for both requests\n" << chooser << out;
}

struct LossCase {
  const char* name;
  std::vector<const char*> kill;     // parts killed during capture
  std::vector<const char*> restart;  // parts started (again) 0.5 s later (empty: none)
  const char* domain;
  bool recovers;
};

// Each case kills parts under a running capture and follows the restart through the probe's log.
// The cases share one session, so each has to leave the parts running for the next.
TEST_F(PortalCapture, LosingThePortalOrPipeWireGoesThroughTheRestartPolicy) {
  const LossCase cases[] = {
      {"portal", {"portal"}, {"portal"}, "PipeWire", true},
      {"pipewire", {"pipewire"}, {"pipewire", "wireplumber", "pipewire-pulse", "portal-wlr"}, "PipeWire", true},
      {"pipewire for good", {"pipewire"}, {}, "PipeWire", false},
  };
  ASSERT_TRUE(session_->control({"client", "start"}));
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The waits before five attempts add up to 1 + 4 * 2 = 9 s, and the kill comes about 1 s in,
    // so the run that gives up needs well over 10 s.
    auto p = start_probe(std::string("loss-") + c.name, 640, 360, 30, c.recovers ? 14 : 20);
    ASSERT_TRUE(p->wait_for_output("start returned 0", 30s)) << p->output();
    std::this_thread::sleep_for(1s);
    for (const char* part : c.kill) ASSERT_TRUE(session_->control({"kill", part}));
    ASSERT_TRUE(p->wait_for_output("capture stream stopped (system) — domain=" + std::string(c.domain), 10s))
        << p->output();
    EXPECT_TRUE(p->wait_for_output("capture stream restart: attempt 1 in 1s", 5s)) << p->output();
    if (c.recovers) {
      // Falls within the 1 s announced before attempt 1. Should the parts need longer to come up,
      // the 20 s wait below leaves room for later attempts.
      std::this_thread::sleep_for(500ms);
      // Started in list order: pipewire comes before wireplumber and pipewire-pulse, which are its
      // clients.
      for (const char* part : c.restart) ASSERT_TRUE(session_->control({"restart", part})) << part;
      EXPECT_TRUE(p->wait_for_output("capture stream restart: success — capture resumed", 20s)) << p->output();
      // Frames flow again after the restart.
      ProbeResult r = finish(*p, 30s);
      ASSERT_FALSE(r.units.empty());
      // The kill comes about 1 s into the 14 s run, so units from before it cannot make up this
      // span.
      EXPECT_GT(r.units.back().arrival - r.units.front().arrival, 10'000'000'000u) << r.output;
    } else {
      EXPECT_TRUE(p->wait_for_output("capture stream restart: giving up after 5 attempts; stopping pace timer", 40s))
          << p->output();
      // The result is not needed, but this waits for the probe and checks its output for sanitizer
      // reports.
      finish(*p, 30s);
      for (const char* part : {"pipewire", "wireplumber", "pipewire-pulse", "portal-wlr"})
        ASSERT_TRUE(session_->control({"restart", part})) << part;
    }
  }
}

TEST_F(PortalCapture, SystemAudioThroughPipeWirePulseFollowsTheDefaultOutput) {
  std::string tone = session_->user_folder("tone") + "/tone.wav";
  // Eight seconds of a 440 Hz stereo tone peaking near 0.5, well above the 0.2 that counts as loud
  // below.
  auto sox = session_->run({"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "8", "sine", "440", "vol", "0.5"});
  // A wait that gives no exit status becomes -1 and fails like a bad exit.
  ASSERT_EQ(sox->wait(30s).value_or(-1), 0) << sox->output();
  auto p = start_probe("audio", 640, 360, 30, 9, true);
  ASSERT_TRUE(p->wait_for_output("start returned 0", 30s)) << p->output();
  auto player = session_->run({"paplay", tone});
  std::this_thread::sleep_for(3s);
  // A second output becomes the default: capture follows it.
  auto load = session_->run({"pactl", "load-module", "module-null-sink", "sink_name=tc_other"});
  ASSERT_EQ(load->wait(10s).value_or(-1), 0) << load->output();
  auto set = session_->run({"pactl", "set-default-sink", "tc_other"});
  ASSERT_EQ(set->wait(10s).value_or(-1), 0);
  std::this_thread::sleep_for(500ms);
  player.reset();
  // Names the new output explicitly, so this tone plays there whatever the default is.
  auto player2 = session_->run({"paplay", "--device=tc_other", tone});
  ProbeResult r = finish(*p, 40s);
  ASSERT_FALSE(r.audio.empty()) << r.output;
  // Loud chunks both before and after the switch.
  size_t half = r.audio.size() / 2;
  // Chunks are halved by count; spread evenly over 9 s, the middle falls near 4.5 s. The second
  // player starts a little after 3.5 s, so the later half tests the new output.
  auto loud = [&](size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from; i < to; ++i) n += r.audio[i].second > 0.2f ? 1 : 0;
    return n;
  };
  EXPECT_GT(loud(0, half), 20u) << r.output;
  EXPECT_GT(loud(half, r.audio.size()), 20u) << r.output;
}

}  // namespace
}  // namespace tc_test
