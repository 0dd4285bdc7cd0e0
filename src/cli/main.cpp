// trellicast-cli: publishes this machine's screen and sound to a WHIP ingest
// without the window, on the same engine and with the same log lines.

#include <signal.h>
#include <time.h>

#include <atomic>
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/stream.h"
#include "common/log.h"
#include "stream/presets.h"
#include "webrtc/whip_url.h"

namespace {

using namespace trellicast;

// The presets' lines of the usage text, from the preset table.
std::string preset_usage() {
  std::string out;
  for (size_t i = 0; i < kPresets.size(); ++i) {
    // Must stay a reference: the default preset is recognised by its address below, and a copy
    // would never match.
    const Preset& p = kPresets[i];
    // Puts two presets on a line: nothing before index 0, a comma before 1, a comma and an
    // indented new line before 2. The rate is shown in Mbit/s, so 2500 kbit/s prints as 2.5.
    out += fmt::format("{}{} ({}{}x{}, {:g} Mbit/s)", i == 0 ? "" : i % 2 == 0 ? ",\n                      " : ", ",
                       p.name, &p == &kDefaultPreset ? "default, " : "", p.width, p.height,
                       p.bitrate_kbps / 1000.0);
  }
  return out + fmt::format("; all at {} fps", kFrameRate);
}

// Built before main runs. The --quality lines come from the preset table, but the exit statuses
// are plain text and must be kept in step with the values main returns.
const std::string kUsage =
    "Usage: trellicast-cli publish --whip-url URL [--quality " + preset_names("|", "|") +
    "] [--duration SECONDS] [--fixed-bitrate]\n"
    "       trellicast-cli --help | --version\n"
    "\n"
    "Publishes the first display and the system audio as H.264 + Opus over WebRTC to a WHIP endpoint,\n"
    "until SIGINT/SIGTERM or the duration ends; then deletes the WHIP resource.\n"
    "\n"
    "  --whip-url URL      the WHIP endpoint (https; http only to this machine); `-` reads it\n"
    "                      from standard input, and without the option it comes from\n"
    "                      TRELLICAST_WHIP_URL (the URL is often a secret: keep it off the command line)\n"
    "  --quality NAME      " + preset_usage() + "\n"
    "  --duration SECONDS  stop after this many seconds (fractions allowed)\n"
    "  --fixed-bitrate     keep the preset's rate and frame rate; by default the encoder follows\n"
    "                      the network's congestion feedback, never above the preset's rate\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when the stream could not start, 2 after a stream error,\n"
    "64 for bad usage.\n"
    "Environment: TRELLICAST_LOG (e.g. debug), TRELLICAST_LOG_STYLE (auto|always|never),\n"
    "TRELLICAST_ICE_LOOPBACK=1 to reach an ingest on this machine over 127.0.0.1 (no configured STUN then),\n"
    "TRELLICAST_TURN_SERVERS TURN servers of your own as Link header values, e.g.\n"
    "  '<turn:turn.example.net:3478?transport=udp>; rel=\"ice-server\"; username=\"u\"; credential=\"p\"'\n"
    "  (comma-separated; used beside those the ingest hands out; never logged),\n"
    "TRELLICAST_WHIP_URL the WHIP endpoint when --whip-url is not given,\n"
    "TRELLICAST_FIXED_BITRATE=1 as --fixed-bitrate.\n";

// Events end up here: errors wake the main loop, everything is shown.
class CliApp : public AppHandle {
 public:
  // Only the stream error event has an effect; others are accepted and dropped. A later error
  // replaces an earlier one that has not been read yet.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (event == kEventStreamError) {
      std::lock_guard lock(mu_);
      // A string payload is kept without JSON quotes; anything else is shown as its JSON text.
      error_ = payload.is_string() ? payload.get<std::string>() : payload.dump();
      cv_.notify_all();
    }
    return {};
  }
  // Notifies without taking the mutex, so a wake-up can slip in between the waiter's check and its
  // wait. The 100 ms limit on each wait below bounds that delay.
  void wake() { cv_.notify_all(); }
  // Returns the error if there is one, and an empty value when the deadline or an interruption
  // ended the wait. An error stored before the call is returned without waiting.
  std::optional<std::string> wait_error_until(std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>& interrupted) {
    std::unique_lock lock(mu_);
    while (!error_ && !interrupted.load() && std::chrono::steady_clock::now() < deadline)
      cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
    // When an error and an interruption come together the error wins, and main ends with status 2.
    return error_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> error_;
};

// The first line of standard input, without its line end and surrounding blanks.
std::string read_url_line() {
  // Stays empty at end of input, which main reports as bad usage.
  std::string line;
  std::getline(std::cin, line);
  // '\r' counts as blank so that a line with a CRLF end works: " abc \r" becomes "abc".
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!line.empty() && blank(line.back())) line.pop_back();
  size_t start = 0;
  while (start < line.size() && blank(line[start])) ++start;
  return line.substr(start);
}

int usage_error(const std::string& msg) {
  std::fprintf(stderr, "trellicast-cli: %s (see trellicast-cli --help)\n", msg.c_str());
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage.c_str(), stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("trellicast-cli %s\n", TC_VERSION);
    return 0;
  }
  if (argc < 2 || std::strcmp(argv[1], "publish") != 0) return usage_error("expected the command `publish`");

  StartArgs args;
  std::optional<double> duration;
  bool have_url = false;
  for (int i = 2; i < argc; ++i) {
    std::string opt = argv[i];
    // Steps i past the value, so the loop does not read it as an option; null when the option was
    // the last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (opt == "--help" || opt == "-h") {
      std::fputs(kUsage.c_str(), stdout);
      return 0;
    } else if (opt == "--whip-url") {
      const char* v = value();
      if (v == nullptr) return usage_error("--whip-url needs a URL");
      // The lone "-" keeps the URL out of the process's argument list, where other programs could
      // see it.
      args.whip_url = std::strcmp(v, "-") == 0 ? read_url_line() : v;
      if (args.whip_url.empty()) return usage_error("--whip-url - read no URL from standard input");
      have_url = true;
    } else if (opt == "--quality") {
      const char* v = value();
      const Preset* preset = v != nullptr ? find_preset(v) : nullptr;
      // v is null when the name is missing altogether; only a name that was given is quoted back.
      if (preset == nullptr) return usage_error("--quality must be " + preset_names(", ", " or ") + (v ? ", not " + std::string(v) : ""));
      args.preset = *preset;
    } else if (opt == "--fixed-bitrate") {
      args.fixed_bitrate = true;
    } else if (opt == "--duration") {
      const char* v = value();
      double d = 0;
      // Written as !(d > 0) rather than d <= 0 so that NaN, which fails every comparison, is
      // refused too.
      if (v == nullptr || std::sscanf(v, "%lf", &d) != 1 || !(d > 0)) return usage_error("--duration needs a positive number of seconds");
      duration = d;
    } else {
      return usage_error("unknown option " + opt);
    }
  }
  // The option wins over the environment, and a variable set to nothing counts as not set.
  if (!have_url) {
    const char* env = std::getenv("TRELLICAST_WHIP_URL");
    if (env == nullptr || *env == '\0') return usage_error("--whip-url is required (or TRELLICAST_WHIP_URL)");
    args.whip_url = env;
  }

  log::init();
  auto lg = log::get(log::kLib);
  // Signals are taken by a thread of their own; the rest of the process never sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  // Blocked signals stay pending until sigtimedwait below collects them, instead of ending the
  // process. A thread started before this line would not have the mask and could still be hit by
  // the default action.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // The engine, after the mask (its threads inherit it). The app makes it at
  // launch, long before the user starts a stream; here the stream starts at
  // once, so the start waits for what the engine prepares, as the app's does not.
  StreamState state;

  auto app = std::make_shared<CliApp>();
  std::atomic<bool> interrupted{false};
  std::atomic<bool> done{false};
  std::thread signal_thread([&] {
    while (!done.load()) {
      // 100 ms: the wait has to end now and then so that the thread notices done. A timeout
      // returns -1, which matches neither signal.
      timespec ts{0, 100'000'000};
      int sig = sigtimedwait(&sigs, nullptr, &ts);
      if (sig == SIGINT || sig == SIGTERM) {
        lg->info("[Trellicast] received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
        // Set before the wake-up, so the main loop finds it when it checks again. The thread then
        // keeps collecting signals until done, so a second Ctrl-C during the stop is logged and
        // does not kill the process.
        interrupted = true;
        app->wake();
      }
    }
  });
  // Every return from main after the thread has started must go through here: destroying a
  // std::thread that was not joined calls std::terminate. The join also ends the thread's use of
  // main's local variables.
  auto finish = [&](int code) {
    done = true;
    signal_thread.join();
    return code;
  };

  // The log lines use this form because the full URL may hold a secret.
  const std::string shown_url = redact_url(args.whip_url);
  state.wait_prepared();
  lg->info("[Trellicast] starting {} to {}", args.preset.name, shown_url);
  // A signal during the start does not break it off. It only sets interrupted, and once the start
  // succeeds the wait below returns at once and the stream is stopped normally.
  Status started = start_stream(app, state, args);
  if (!started.ok()) {
    std::fprintf(stderr, "trellicast-cli: could not start: %s\n", started.error().render().c_str());
    return finish(1);
  }
  lg->info("[Trellicast] streaming {} to {}; Ctrl-C stops", args.preset.name, shown_url);

  // The duration counts from here, after the stream has started, so time spent preparing and
  // connecting is not taken from it. Fractions survive the cast to clock ticks: 1.5 becomes 1500
  // ms.
  auto deadline = duration ? std::chrono::steady_clock::now() +
                                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(*duration))
                           : std::chrono::steady_clock::time_point::max();
  std::optional<std::string> error = app->wait_error_until(deadline, interrupted);
  // Runs whether the stream failed, was interrupted or reached its time. The error was read before
  // this, so one reported while stopping does not change the exit status.
  stop_stream(state);
  if (error) {
    std::fprintf(stderr, "trellicast-cli: stream error: %s\n", error->c_str());
    return finish(2);
  }
  return finish(0);
}
