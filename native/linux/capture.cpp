// The tc_capture object: establishes the capture stream (screen + PulseAudio monitor),
// paces grabs on its own video thread, encodes on an encoding thread that works on the
// previous picture while the next one is grabbed, and restarts the stream a bounded
// number of times when the screen's server or the sound server ends it.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_size.h"
#include "clock.h"
#include "delayed_runner.h"
#include "h264_encoder.h"
#include "i420.h"
#include "native_log.h"
#include "pulse_audio.h"
#include "tc_capture.h"
#include "screen_backend.h"

using namespace trellicast::native;

namespace {

constexpr int kMaxRestartAttempts = 5;

// One establishment of the capture: the screen and, when audio is wanted, the sound stream.
struct CaptureStream {
  std::unique_ptr<ScreenSource> screen;
  std::unique_ptr<AudioSource> audio;
};

struct StopReason {
  const char* domain;
  long code;
  std::string description;
};

}  // namespace

struct tc_capture {
  tc_capture(int32_t w, int32_t h, int32_t f, uint32_t bitrate_kbps, tc_video_cb video, tc_audio_cb audio,
             tc_log_cb log_cb, void* u)
      : width(w),
        height(h),
        fps(f),
        audio_cb(audio),
        log{log_cb, u},
        user(u),
        encoder(w, h, f, encoder_bitrate_bps(bitrate_kbps), video, log) {}

  const int32_t width;
  const int32_t height;
  const int32_t fps;
  const tc_audio_cb audio_cb;
  const NativeLog log;
  void* const user;
  H264Encoder encoder;

  // The current stream, and streams taken out of service that still wait to be torn down
  // (a stream cannot always be destroyed on the thread that notices its end).
  std::mutex stream_mu;
  std::unique_ptr<CaptureStream> stream;
  std::vector<std::unique_ptr<CaptureStream>> retired;

  // Pictures pass from the video thread to the encoding thread through two buffers: the
  // video thread grabs into one while the other is encoded. A picture the encoder has not
  // taken yet when the next grab starts is overwritten by it, so a slow encode drops the
  // older picture instead of delaying the newer one; the encoder never takes a picture
  // that is being grabbed.
  std::array<I420Frame, 2> frames;
  std::mutex hand_mu;
  std::condition_variable hand_cv;
  int grab_slot = 0;     // guarded by hand_mu; its picture is the video thread's while grabbing
  int encode_slot = 1;   // guarded by hand_mu; its picture is the encoding thread's
  bool grabbing = false;
  bool ready = false;    // the grab slot holds a picture not encoded yet
  uint64_t ready_taken_ns = 0;
  bool job = false;      // a tick happened: encode the ready picture, else repeat the last
  bool has_frame = false;  // encoding thread only while it runs

  // Video thread only while it runs.
  uint64_t interval_ns = 0;
  uint64_t next_deadline_ns = 0;

  std::thread video_thread;
  std::thread encode_thread;
  std::mutex pace_mu;
  std::condition_variable pace_cv;
  DelayedRunner restarts;

  std::atomic<bool> running{false};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> restart_pending{false};
  std::atomic<int32_t> restart_attempts{0};

  bool establish(std::unique_ptr<CaptureStream>& out);
  void install(std::unique_ptr<CaptureStream> s);
  void retire_stream();
  void reap_retired();
  void wake_threads();
  void video_loop();
  void tick();
  void encode_loop();
  void on_stream_stopped(const StopReason& why);
  void schedule_restart();
  void restart_attempt();
  void join_threads();
  void release_streams();
};

bool tc_capture::establish(std::unique_ptr<CaptureStream>& out) {
  auto s = std::make_unique<CaptureStream>();
  std::string error;
  s->screen = open_screen(log, &error);
  if (!s->screen) {
    log.line("display query failed: %s", error.c_str());
    return false;
  }
  const Monitor& mon = s->screen->monitor();
  Size size = capture_size(mon.width, mon.height, std::max(width, height));
  log.line("capture %dx%d -> encoded %dx%d", mon.width, mon.height, size.width, size.height);
  if (!s->screen->attach(size, &error)) {
    log.line("add stream output failed: %s", error.c_str());
    return false;
  }
  if (audio_cb != nullptr) {
    AudioSource::Stage stage{};
    s->audio = AudioSource::open(
        audio_cb, user,
        [this](const AudioSource::Stop& st) {
          on_stream_stopped({"PulseAudio", st.code, st.description});
        },
        &error, &stage);
    if (!s->audio) {
      if (stage == AudioSource::Stage::kOutput)
        log.line("add stream output failed: %s", error.c_str());
      else
        log.line("start capture failed: %s", error.c_str());
      return false;
    }
  }
  out = std::move(s);
  return true;
}

void tc_capture::install(std::unique_ptr<CaptureStream> s) {
  std::lock_guard lock(stream_mu);
  if (stream) retired.push_back(std::move(stream));
  stream = std::move(s);
}

void tc_capture::retire_stream() {
  std::lock_guard lock(stream_mu);
  if (stream) retired.push_back(std::move(stream));
}

void tc_capture::reap_retired() {
  std::vector<std::unique_ptr<CaptureStream>> dead;
  {
    std::lock_guard lock(stream_mu);
    dead.swap(retired);
  }
  // Destroyed here, outside the lock: the audio thread may still be finishing the callback
  // that reported the stop.
}

void tc_capture::release_streams() {
  std::unique_ptr<CaptureStream> current;
  std::vector<std::unique_ptr<CaptureStream>> dead;
  {
    std::lock_guard lock(stream_mu);
    current = std::move(stream);
    dead.swap(retired);
  }
}

void tc_capture::wake_threads() {
  {
    std::lock_guard lock(pace_mu);
    pace_cv.notify_all();
  }
  std::lock_guard lock(hand_mu);
  hand_cv.notify_all();
}

void tc_capture::video_loop() {
  pthread_setname_np(pthread_self(), "tc-video");
  for (;;) {
    {
      std::unique_lock lock(pace_mu);
      std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(next_deadline_ns)};
      pace_cv.wait_until(lock, deadline, [this] { return !running.load(); });
    }
    if (!running) return;  // stop or give-up ends the pacing
    tick();
    // One deadline; a late tick moves it instead of bursting to catch up.
    next_deadline_ns += interval_ns;
    uint64_t now = host_clock_ns();
    if (next_deadline_ns < now) next_deadline_ns = now + interval_ns;
  }
}

void tc_capture::tick() {
  int slot = 0;
  {
    std::lock_guard lock(hand_mu);
    grabbing = true;
    ready = false;
    slot = grab_slot;
  }
  uint64_t taken = 0;
  bool grabbed = false;
  bool lost = false;
  std::string why;
  long code = 0;
  const char* domain = "";
  {
    std::lock_guard lock(stream_mu);
    if (stream && stream->screen) {
      ScreenSource::Grab g = stream->screen->grab(frames[slot], &taken);
      grabbed = g == ScreenSource::Grab::kFrame;
      if (g == ScreenSource::Grab::kLost) {
        lost = true;
        why = stream->screen->lost().description;
        code = stream->screen->lost().code;
        domain = stream->screen->domain();
      }
    }
  }
  {
    std::lock_guard lock(hand_mu);
    grabbing = false;
    ready = grabbed;
    ready_taken_ns = taken;
    // Without a new picture the last one is sent again, so the stream keeps its rate.
    job = true;
  }
  hand_cv.notify_one();
  if (lost) on_stream_stopped({domain, code, why});
}

void tc_capture::encode_loop() {
  pthread_setname_np(pthread_self(), "tc-encode");
  for (;;) {
    bool fresh = false;
    uint64_t taken = 0;
    {
      std::unique_lock lock(hand_mu);
      hand_cv.wait(lock, [this] { return (job && !grabbing) || !running.load(); });
      if (!running) return;
      fresh = ready;
      if (fresh) {
        std::swap(grab_slot, encode_slot);
        taken = ready_taken_ns;
        ready = false;
      }
      job = false;
    }
    if (fresh) has_frame = true;
    if (!has_frame) continue;  // a keyframe request waits for the first frame
    bool force = keyframe_requested.exchange(false);
    encoder.encode(frames[encode_slot], fresh ? taken : host_clock_ns(), force);
  }
}

void tc_capture::on_stream_stopped(const StopReason& why) {
  if (stopping) {
    log.line("capture stream stopped (clean) — domain=%s code=%ld desc=\"%s\"", why.domain, why.code,
             why.description.c_str());
    return;
  }
  log.line(
      "capture stream stopped (system) — domain=%s code=%ld desc=\"%s\" failureReason=\"\" recovery=\"\" — "
      "auto-restarting",
      why.domain, why.code, why.description.c_str());
  schedule_restart();
}

void tc_capture::schedule_restart() {
  if (stopping) return;
  if (restart_pending.exchange(true)) return;
  int32_t k = restart_attempts.fetch_add(1);
  if (k >= kMaxRestartAttempts) {
    restart_pending = false;
    log.line("capture stream restart: giving up after %d attempts; stopping pace timer", kMaxRestartAttempts);
    running = false;
    wake_threads();
    return;
  }
  double delay_s = k == 0 ? 1.0 : 2.0;
  log.line("capture stream restart: attempt %d in %.0fs", k + 1, delay_s);
  retire_stream();
  restarts.post_after(std::chrono::nanoseconds(0), [this] { reap_retired(); });
  restarts.post_after(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay_s)),
      [this] { restart_attempt(); });
}

void tc_capture::restart_attempt() {
  reap_retired();
  if (stopping) {
    restart_pending = false;
    return;
  }
  std::unique_ptr<CaptureStream> s;
  bool ok = establish(s);
  restart_pending = false;
  if (!ok) {
    schedule_restart();
    return;
  }
  // stop() waits for this job before it tears down, so checking here is enough to never
  // leave a stream running after stop returned.
  if (stopping) return;
  install(std::move(s));
  restart_attempts = 0;
  log.line("capture stream restart: success — capture resumed");
}

void tc_capture::join_threads() {
  wake_threads();
  for (std::thread* t : {&video_thread, &encode_thread}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  restarts.shutdown();
}

extern "C" {

tc_capture* tc_capture_create(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_kbps,
                              tc_video_cb video_cb, tc_audio_cb audio_cb, tc_log_cb log_cb, void* user) {
  try {
    return new tc_capture(width, height, fps, bitrate_kbps, video_cb, audio_cb, log_cb, user);
  } catch (...) {
    if (log_cb != nullptr) log_cb("capture create failed: out of memory", user);
    return nullptr;
  }
}

int32_t tc_capture_start(tc_capture* cap) {
  if (cap == nullptr || cap->running) return -1;
  try {
    if (cap->fps < 1) {
      cap->log.line("start capture failed: fps must be at least 1 (got %d)", cap->fps);
      return -1;
    }
    // What a given-up run left behind.
    cap->join_threads();
    cap->release_streams();

    cap->running = true;
    cap->stopping = false;
    cap->restart_attempts = 0;
    cap->restart_pending = false;
    cap->restarts.start("tc-restart");

    std::unique_ptr<CaptureStream> s;
    if (!cap->establish(s)) {
      cap->running = false;
      cap->restarts.shutdown();
      return -1;
    }
    cap->install(std::move(s));
    cap->interval_ns = 1000000000ull / static_cast<uint64_t>(cap->fps);
    cap->next_deadline_ns = host_clock_ns() + cap->interval_ns;
    cap->job = false;
    cap->ready = false;
    cap->grabbing = false;
    cap->encode_thread = std::thread([cap] { cap->encode_loop(); });
    cap->video_thread = std::thread([cap] { cap->video_loop(); });
    return 0;
  } catch (const std::exception& e) {
    cap->log.line("start capture failed: %s", e.what());
    cap->running = false;
    cap->join_threads();
    cap->release_streams();
    return -1;
  }
}

void tc_capture_stop(tc_capture* cap) {
  if (cap == nullptr) return;
  cap->stopping = true;
  bool was_running = cap->running.exchange(false);
  // Ends the pacing and any pending or running restart before the stream goes, so no
  // stream is started once stop has returned.
  cap->join_threads();
  if (!was_running) return;
  cap->release_streams();
  for (I420Frame& f : cap->frames) f = I420Frame{};
  cap->has_frame = false;
  cap->encoder.teardown();
}

void tc_capture_destroy(tc_capture* cap) {
  if (cap == nullptr) return;
  tc_capture_stop(cap);
  // Also what a capture that gave up still holds.
  cap->join_threads();
  cap->release_streams();
  cap->encoder.teardown();
  delete cap;
}

void tc_capture_request_keyframe(tc_capture* cap) {
  if (cap != nullptr) cap->keyframe_requested = true;
}

bool tc_capture_has_screen_permission(void) {
  return has_screen_permission();
}

bool tc_capture_request_screen_permission(void) {
  return request_screen_permission();
}

void tc_capture_set_log(tc_log_cb log_cb, void* user) {
  set_process_log({log_cb, user});
}

}  // extern "C"
