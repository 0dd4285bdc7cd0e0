// The headless publisher end to end: Xvfb screen and a PulseAudio null sink
// in, the local ingest (an independent WebRTC peer) decoding what arrives.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>

#include "support/ingest.h"
#include "support/process.h"
#include "support/pulse.h"
#include "support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using tc_test::ChildProcess;

// The screen and the sound server are started once and shared by the tests of the suite; ingests
// and child processes belong to the single test. The shared servers are static because the suite's
// set-up runs without a fixture object.
class CliPublish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = std::make_unique<tc_test::XvfbServer>(1920, 1080);
    pulse_ = std::make_unique<tc_test::PulseServer>();
  }
  static void TearDownTestSuite() {
    // Without these resets the static pointers would keep both servers until the test program
    // exits. They go in the reverse order of their creation.
    pulse_.reset();
    xvfb_.reset();
  }

  std::unique_ptr<ChildProcess> cli(std::vector<std::string> args, std::string display = "",
                                    std::map<std::string, std::string> env = {}, std::string stdin_path = "") {
    args.insert(args.begin(), TC_CLI_PATH);
    // insert leaves a key that is already in the map alone, so an entry from the caller's env wins
    // over the default given here.
    env.insert({{"DISPLAY", display.empty() ? xvfb_->display() : display},
                {"PULSE_SERVER", pulse_->server()},
                {"TRELLICAST_ICE_LOOPBACK", "1"},
                {"TRELLICAST_LOG_STYLE", "never"}});
    return std::make_unique<ChildProcess>(ChildProcess::Options{args, env, "", stdin_path});
  }

  static std::unique_ptr<tc_test::XvfbServer> xvfb_;
  static std::unique_ptr<tc_test::PulseServer> pulse_;
};
std::unique_ptr<tc_test::XvfbServer> CliPublish::xvfb_;
std::unique_ptr<tc_test::PulseServer> CliPublish::pulse_;

// Publishes for 5 s, lets the program end by itself, then judges the run from three sides: the
// lines it logged, the session the ingest saw, and the statistics logged each second. The expected
// size, frame rate and target are those of the p540 preset (960x540, 60 fps, 2500 kbps), so a
// change to that preset has to be carried over to this test.
TEST_F(CliPublish, StreamsScreenAndSoundThenDeletesTheResource) {
  tc_test::IngestServer ingest;
  auto proc = cli({"publish", "--whip-url", ingest.whip_url(), "--quality", "p540", "--duration", "5"});
  auto status = proc->wait(60s);
  // No value means the program was still running after 60 s. ASSERT leaves the test at that point,
  // so the empty optional is not read below.
  ASSERT_TRUE(status.has_value()) << proc->output();
  EXPECT_EQ(*status, 0) << proc->output();

  const std::string out = proc->output();
  for (const char* line : {"[Trellicast] capture started 960x540 @ 60fps", "[Trellicast] capture ready: video first frame +",
                           "[Trellicast] WHIP resource URL: http://127.0.0.1:", "[Trellicast] peer connection state -> Connected",
                           "[Trellicast] capture loop exiting",
                           "[Trellicast] video rate: follows the congestion estimate"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(out.find("secret"), std::string::npos);
  // A clean loopback path keeps up with the preset.
  EXPECT_EQ(out.find("upload-backpressure"), std::string::npos) << out;

  auto session = ingest.last_session();
  ASSERT_FALSE(session.is_null()) << ingest.stats().dump(2);
  // Every frame captured since the start reaches the ingest (the backlog of
  // the start-up is sent, not dropped).
  tc_test::expect_streamed_well(session, 960, 540);
  // Once running, frames keep flowing every second at about the paced 60
  // (58-62 measured with four streams at once on a loaded machine).
  std::vector<int> rates;
  // The ++pos steps past the start of the last match; without it find would return the same place
  // forever. atoi reads the digits right after the prefix and stops at the space, so "stats: video
  // 60 fps" gives 60.
  for (size_t pos = 0; (pos = out.find("[Trellicast] stats: video ", pos)) != std::string::npos; ++pos) {
    rates.push_back(std::atoi(out.c_str() + pos + std::strlen("[Trellicast] stats: video ")));
  }
  // With three rates at least one is left for the loop below, which skips the first and the last.
  ASSERT_GE(rates.size(), 3u) << out;
  // The first and last lines are left out because streaming may begin or end partway through their
  // second. With five rates, indexes 1 to 3 are checked. Writing i + 1 < size() avoids the
  // unsigned wrap that size() - 1 would have on an empty list.
  for (size_t i = 1; i + 1 < rates.size(); ++i) {
    EXPECT_GE(rates[i], 50) << out;
    EXPECT_LE(rates[i], 70) << out;
  }
  // Each stats line ends with the target; this ingest sends no transport-wide
  // feedback, so the target stays at the preset's rate.
  size_t targets = 0;
  for (size_t pos = 0; (pos = out.find("[Trellicast] stats: video ", pos)) != std::string::npos; ++pos) {
    // Cuts out one line without its newline. If the output ends without one, npos - pos is still a
    // huge count and substr stops at the end of the text.
    const std::string line = out.substr(pos, out.find('\n', pos) - pos);
    EXPECT_TRUE(line.ends_with(" | target 2500 kbps")) << line;
    ++targets;
  }
  EXPECT_EQ(targets, rates.size());
}

// The endpoint and resource URLs are credentials: they stay off the command
// line (environment or standard input) and out of the log, which shows only
// scheme, host and port.
TEST_F(CliPublish, TakesTheUrlFromTheEnvironmentOrStdinAndNeverLogsItsSecretPart) {
  // The path holds a marker that is easy to search for: if "s3cr3t" turns up anywhere in the
  // output, the key has leaked.
  tc_test::IngestServer ingest({"--path", "/live/s3cr3t-stream-key"});
  tc_test::TempDir dir;
  const std::string url_file = dir.path() + "/url";
  std::FILE* f = std::fopen(url_file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The URL is written with a line end, so the program has to cope with one after the URL on
  // standard input.
  std::fprintf(f, "%s\n", ingest.whip_url().c_str());
  std::fclose(f);

  // Each case hands over the same URL by another way and leaves it out of the arguments: the first
  // has no --whip-url at all, the second passes "-" and feeds the file written above.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string stdin_path;
  } cases[] = {
      {"environment", {"publish", "--quality", "p540", "--duration", "2"}, {{"TRELLICAST_WHIP_URL", ingest.whip_url()}}, ""},
      {"standard input", {"publish", "--whip-url", "-", "--quality", "p540", "--duration", "2"}, {}, url_file},
  };
  const std::string shown = "http://127.0.0.1:" + std::to_string(ingest.port()) + "/…";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto proc = cli(c.args, "", c.env, c.stdin_path);
    auto status = proc->wait(60s);
    ASSERT_TRUE(status.has_value()) << proc->output();
    EXPECT_EQ(*status, 0) << proc->output();
    const std::string out = proc->output();
    for (const std::string& line : {"[Trellicast] starting p540 to " + shown, "[Trellicast] WHIP resource URL: " + shown,
                                   "[Trellicast] streaming p540 to " + shown + "; Ctrl-C stops"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    // Both cases use the same ingest, one after the other. The process has ended by now, so the
    // last session is the one of this case.
    auto session = ingest.last_session();
    ASSERT_FALSE(session.is_null());
    EXPECT_TRUE(session.value("delete_received", false)) << session.dump(2);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    const std::string id = session.value("id", std::string("no id in the stats"));
    EXPECT_EQ(out.find(id), std::string::npos) << id << "\n" << out;
  }
}

// There is no --duration here, so only the signal ends the run. Waiting for Connected first makes
// it arrive during a live session; exit status 0 together with the DELETE shows that the program
// went through its stop sequence instead of being killed by the signal.
TEST_F(CliPublish, SigtermStopsCleanly) {
  tc_test::IngestServer ingest;
  auto proc = cli({"publish", "--whip-url", ingest.whip_url(), "--quality", "p540"});
  ASSERT_TRUE(proc->wait_for_output("peer connection state -> Connected", 30s)) << proc->output();
  proc->signal(SIGTERM);
  auto status = proc->wait(30s);
  ASSERT_TRUE(status.has_value()) << proc->output();
  EXPECT_EQ(*status, 0) << proc->output();
  EXPECT_TRUE(ingest.last_session().value("delete_received", false));
}

// ICE connects, DTLS never does (the ingest drops it both ways): webrtcbin
// stays Connecting, and the session fails at its deadline, 10 s after the
// answer, as if the stack had given up. Nothing was sent meanwhile.
TEST_F(CliPublish, ASessionThatNeverConnectsFailsAtTheDeadlineHavingSentNothing) {
  tc_test::IngestServer ingest({"--dtls-blackhole"});
  auto proc = cli({"publish", "--whip-url", ingest.whip_url(), "--quality", "p540", "--duration", "60"});
  ASSERT_TRUE(proc->wait_for_output("[Trellicast] WHIP resource URL: ", 30s)) << proc->output();
  // The clock starts when the test notices the logged URL, slightly after the answer itself, so a
  // 10 s deadline can measure a little short; hence the lower bound of 9.5 s. The upper bound of
  // 14 s also has to cover the stop sequence and the exit of the process.
  const auto answered = std::chrono::steady_clock::now();
  auto status = proc->wait(30s);
  const auto took = std::chrono::steady_clock::now() - answered;
  ASSERT_TRUE(status.has_value()) << proc->output();
  // Status 2 is a stream that failed after it had started; a failed start gives 1 and bad usage
  // 64, as the tests below expect.
  EXPECT_EQ(*status, 2) << proc->output();
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 14s);

  const std::string out = proc->output();
  const std::string error = "Network connection failed and could not recover. Check your internet connection.";
  EXPECT_NE(out.find("trellicast-cli: stream error: " + error), std::string::npos) << out;
  const size_t at = out.find("[Trellicast] stream error: ");  // the one event, logged
  ASSERT_NE(at, std::string::npos) << out;
  // Compares the whole line, so text added after the message would fail too. The search from at +
  // 1 below then makes sure that the error is not logged a second time.
  EXPECT_EQ(out.substr(at, out.find('\n', at) - at), "[Trellicast] stream error: " + error) << out;
  EXPECT_EQ(out.find("[Trellicast] stream error: ", at + 1), std::string::npos) << out;
  EXPECT_NE(out.find("[Trellicast] peer connection state -> Connecting"), std::string::npos) << out;
  // "Connected" does not match inside "Connecting", so this search and the one above cannot be
  // confused.
  EXPECT_EQ(out.find("[Trellicast] peer connection state -> Connected"), std::string::npos) << out;
  size_t lines = 0;
  for (size_t pos = 0; (pos = out.find("[Trellicast] stats: ", pos)) != std::string::npos; ++pos, ++lines) {
    const std::string line = out.substr(pos, out.find('\n', pos) - pos);
    EXPECT_TRUE(line.starts_with("[Trellicast] stats: video 0 fps (0 key, 0 kB/s, max-frame 0 kB")) << line;
    EXPECT_NE(line.find("| audio 0 pkts/s (0 kB/s"), std::string::npos) << line;
  }
  // With one stats line a second over about 10 s, eight lines leave some slack. The count also
  // keeps the loop above from passing without having looked at a single line.
  EXPECT_GE(lines, 8u) << out;
  // The stop sequence ran: the resource is gone.
  EXPECT_TRUE(ingest.last_session().value("delete_received", false)) << ingest.stats().dump(2);
}

// The ingest refuses the offer, so no session comes about. The expected text is the program's own
// prefix followed by the error of post_offer: the status text "403 Forbidden", a colon, and the
// body "forbidden" that the ingest was told to send.
TEST_F(CliPublish, FailedStartPrintsTheWholeChainAndExitsOne) {
  tc_test::IngestServer ingest({"--status", "403", "--body", "forbidden"});
  auto proc = cli({"publish", "--whip-url", ingest.whip_url(), "--quality", "p540"});
  auto status = proc->wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proc->output().find("could not start: WHIP POST offer status 403 Forbidden: forbidden"), std::string::npos)
      << proc->output();
}

// Each row is one run: its arguments, the exit status and a piece of the output. No ingest is
// started, since these runs must end before they publish anything. The --version row names the
// exact version and has to change along with the program's.
TEST_F(CliPublish, UsageVersionAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  } cases[] = {
      {{"--version"}, 0, "trellicast-cli 0.2.7"},
      {{"--help"}, 0, "Usage: trellicast-cli publish --whip-url URL"},
      {{"--help"}, 0, "  --fixed-bitrate     keep the preset's rate"},
      {{"publish"}, 64, "--whip-url is required"},
      {{"publish", "--whip-url", "http://127.0.0.1:9/", "--quality", "p720"}, 64, "not p720"},
      {{"publish", "--whip-url", "http://127.0.0.1:9/", "--duration", "-1"}, 64, "--duration needs"},
      {{"stream"}, 64, "expected the command `publish`"},
      {{"publish", "--whip-url", "http://127.0.0.1:9/", "--bogus"}, 64, "unknown option --bogus"},
      {{"publish", "--whip-url", "-"}, 64, "--whip-url - read no URL from standard input"},
  };
  for (auto& c : cases) {
    auto proc = cli(c.args);
    auto status = proc->wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status) << c.args[0];
    EXPECT_NE(proc->output().find(c.output), std::string::npos) << proc->output();
    // Bad usage is one line that points at --help, not the whole text.
    if (c.status == 64) {
      const std::string out = proc->output();
      // Ending in a newline while holding exactly one means that the output is a single complete
      // line; the prefix and the hint are then known to be on that same line.
      EXPECT_TRUE(out.starts_with("trellicast-cli: ") && out.ends_with(" (see trellicast-cli --help)\n") &&
                  std::count(out.begin(), out.end(), '\n') == 1)
          << out;
    }
  }
}

}  // namespace
