// Runs the native capture inside a (Wayland) test session as that session's user, and
// records what it delivers for the test that started it:
//   portal_probe capture OUT_DIR WIDTH HEIGHT FPS SECONDS [audio] [ask-first]
//     OUT_DIR/video.h264 (the access units in order), OUT_DIR/units.tsv (one line per
//     unit: timestamp_ns, bytes, keyframe, width, height, arrival_ns), OUT_DIR/audio.tsv (chunks:
//     timestamp_ns, frames, peak); the log lines go to stdout as "log: ..." at once.
//     Ends after SECONDS or on SIGTERM; exit 0 when start succeeded, 1 otherwise.
//     ask-first: requests screen access first, as a stream start does.
//   portal_probe check | request
//     prints "permission: true|false" for the permission calls; request also prints
//     "access: allowed|unreachable|refused" and then "check: true|false".
//   portal_probe request-twice
//     two requests at once from two threads (a launch's and the page's), printed as above.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "tc_capture.h"

namespace {

std::atomic<bool> g_stop{false};
std::chrono::steady_clock::time_point g_t0;
bool g_first_unit = true;  // guarded by g_mu
std::mutex g_mu;
FILE* g_video = nullptr;
FILE* g_units = nullptr;
FILE* g_audio = nullptr;

void on_log(const char* msg, void*) {
  std::lock_guard lock(g_mu);
  std::printf("log: %s\n", msg);
  std::fflush(stdout);
}

void on_video(const uint8_t* data, size_t len, bool key, uint32_t w, uint32_t h, uint64_t ts, void*) {
  std::lock_guard lock(g_mu);
  std::fwrite(data, 1, len, g_video);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  unsigned long long arrival = static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + now.tv_nsec;
  if (g_first_unit) {
    g_first_unit = false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_t0).count();
    std::printf("log: probe: first unit after %lld ms\n", static_cast<long long>(ms));
    std::fflush(stdout);
  }
  std::fprintf(g_units, "%llu\t%zu\t%d\t%u\t%u\t%llu\n", static_cast<unsigned long long>(ts), len, key ? 1 : 0,
               w, h, arrival);
}

void on_audio(const float* samples, size_t frames, uint64_t ts, void*) {
  float peak = 0;
  for (size_t i = 0; i < 2 * frames; ++i) peak = std::max(peak, std::fabs(samples[i]));
  std::lock_guard lock(g_mu);
  std::fprintf(g_audio, "%llu\t%zu\t%f\n", static_cast<unsigned long long>(ts), frames, peak);
}

const char* access_name(tc_screen_access a) {
  switch (a) {
    case TC_SCREEN_ALLOWED: return "allowed";
    case TC_SCREEN_UNREACHABLE: return "unreachable";
    case TC_SCREEN_REFUSED: return "refused";
  }
  return "?";
}

void print_request() {
  tc_screen_access a = tc_capture_request_screen_access();
  std::lock_guard lock(g_mu);
  std::printf("permission: %s\naccess: %s\ncheck: %s\n", a == TC_SCREEN_ALLOWED ? "true" : "false", access_name(a),
              tc_capture_has_screen_permission() ? "true" : "false");
  std::fflush(stdout);
}

int capture(int argc, char** argv) {
  if (argc < 7) return 2;
  std::string out = argv[2];
  int w = std::atoi(argv[3]), h = std::atoi(argv[4]), fps = std::atoi(argv[5]);
  double seconds = std::atof(argv[6]);
  bool audio = false, ask_first = false;
  for (int i = 7; i < argc; ++i) {
    audio = audio || std::strcmp(argv[i], "audio") == 0;
    ask_first = ask_first || std::strcmp(argv[i], "ask-first") == 0;
  }
  if (ask_first) print_request();
  g_video = std::fopen((out + "/video.h264").c_str(), "wb");
  g_units = std::fopen((out + "/units.tsv").c_str(), "w");
  g_audio = std::fopen((out + "/audio.tsv").c_str(), "w");
  if (g_video == nullptr || g_units == nullptr || g_audio == nullptr) return 2;
  tc_capture* cap = tc_capture_create(w, h, fps, 2500, on_video, audio ? on_audio : nullptr, on_log, nullptr);
  auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(g_mu);
    g_t0 = t0;
  }
  int rc = tc_capture_start(cap);
  auto started = std::chrono::steady_clock::now();
  on_log(("probe: start returned " + std::to_string(rc) + " after " +
          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(started - t0).count()) + " ms")
             .c_str(),
         nullptr);
  if (rc == 0) {
    auto end = started + std::chrono::duration<double>(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tc_capture_stop(cap);
  }
  tc_capture_destroy(cap);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto ms = [](const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000; };
  std::printf("log: probe: cpu %lld ms over %lld ms running\n", ms(ru.ru_utime) + ms(ru.ru_stime),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
  {
    std::lock_guard lock(g_mu);
    std::fclose(g_video);
    std::fclose(g_units);
    std::fclose(g_audio);
  }
  on_log("probe: done", nullptr);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa{};
  sa.sa_handler = [](int) { g_stop = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  tc_capture_set_log(on_log, nullptr);
  if (cmd == "capture") return capture(argc, argv);
  if (cmd == "check") {
    std::printf("permission: %s\n", tc_capture_has_screen_permission() ? "true" : "false");
    return 0;
  }
  if (cmd == "request") {
    print_request();
    return 0;
  }
  if (cmd == "request-twice") {
    std::thread other(print_request);
    print_request();
    other.join();
    return 0;
  }
  return 2;
}

// Under ThreadSanitizer: reports from inside uninstrumented system libraries (GLib/GIO,
// libportal, PipeWire, libpulse) that our code cannot cause or fix.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libglib-2.0.so\n"
         "race:libgio-2.0.so\n"
         "race:libgobject-2.0.so\n"
         "race:libportal.so\n"
         "race:libpipewire-0.3.so\n"
         "race:libspa-\n"
         "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "mutex:libglib-2.0.so\n"
         "mutex:libpipewire-0.3.so\n";
}
