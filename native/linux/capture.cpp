// The tc_capture object: establishes the capture stream (screen + PulseAudio monitor),
// paces grabs on its own video thread, encodes on an encoding thread that works on the
// previous picture while the next one is grabbed, and restarts the stream a bounded
// number of times when the screen's server or the sound server ends it.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback_gate.h"
#include "capture_size.h"
#include "clock.h"
#include "delayed_runner.h"
#include "frame_handoff.h"
#include "h264_encoder.h"
#include "i420.h"
#include "native_log.h"
#include "pulse_audio.h"
#include "restart_policy.h"
#include "tc_capture.h"
#include "screen_backend.h"

using namespace trellicast::native;

namespace {

// How long stop waits for the capture's threads and streams to end.
constexpr auto kStopWait = std::chrono::seconds(5);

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

// Set once, by whoever finishes a teardown; waited for with a limit.
class Latch {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace

struct tc_capture {
  tc_capture(int32_t w, int32_t h, int32_t f, uint32_t bitrate_kbps, tc_video_cb video, tc_audio_cb audio,
             tc_log_cb logger, void* u)
      : width(w),
        height(h),
        fps(f),
        video_cb(video),
        audio_cb(audio),
        log_cb(logger),
        user(u),
        encode_fps(f),
        direct_log{logger, u},
        log{gated_log, this},
        encoder(w, h, f, encoder_bitrate_bps(bitrate_kbps), gated_video, log) {}

  const int32_t width;
  const int32_t height;
  const int32_t fps;
  const tc_video_cb video_cb;
  const tc_audio_cb audio_cb;
  const tc_log_cb log_cb;
  void* const user;
  // Pictures encoded per second, at most `fps`: the pacing keeps its clock and encodes
  // only on some ticks.
  std::atomic<int32_t> encode_fps;
  // The engine's callbacks are reached only through the gate (see CallbackGate), and
  // with this object as their `user` on the way; direct_log is for the caller's own
  // thread in start and stop.
  CallbackGate gate;
  const NativeLog direct_log;
  const NativeLog log;
  H264Encoder encoder;

  // The current stream, and streams taken out of service that still wait to be torn down
  // (a stream cannot always be destroyed on the thread that notices its end).
  std::mutex stream_mu;
  std::unique_ptr<CaptureStream> stream;
  std::vector<std::unique_ptr<CaptureStream>> retired;

  FrameHandoff handoff;

  // Video thread only while it runs.
  uint64_t interval_ns = 0;
  uint64_t next_deadline_ns = 0;

  std::thread video_thread;
  std::thread encode_thread;
  std::mutex pace_mu;
  std::condition_variable pace_cv;
  DelayedRunner restarts;
  RestartPolicy restart;

  std::atomic<bool> running{false};
  std::atomic<bool> keyframe_requested{false};
  std::atomic<bool> stopping{false};

  // Stop tears down on a thread of its own and waits for it at most kStopWait: a thread
  // inside a call to a server that stopped answering cannot be interrupted. Whatever is
  // left then keeps the object alive (`holds`: the caller's one, and one per teardown
  // under way) and frees it once it ends.
  std::shared_ptr<Latch> last_teardown;  // caller's thread only
  std::atomic<const char*> teardown_stage{""};
  std::atomic<int> holds{1};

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
  void teardown();
  bool teardown_pending();
  bool teardown_within(std::chrono::nanoseconds limit);
  void release_hold();

  static void gated_video(const uint8_t* data, size_t len, bool keyframe, uint32_t w, uint32_t h,
                          uint64_t timestamp_ns, void* self);
  static void gated_audio(const float* stereo, size_t frames, uint64_t timestamp_ns, void* self);
  static void gated_log(const char* message, void* self);
};

void tc_capture::gated_video(const uint8_t* data, size_t len, bool keyframe, uint32_t w, uint32_t h,
                             uint64_t timestamp_ns, void* self) {
  auto* cap = static_cast<tc_capture*>(self);
  if (cap->video_cb == nullptr) return;
  cap->gate.pass([&] { cap->video_cb(data, len, keyframe, w, h, timestamp_ns, cap->user); });
}

void tc_capture::gated_audio(const float* stereo, size_t frames, uint64_t timestamp_ns, void* self) {
  auto* cap = static_cast<tc_capture*>(self);
  cap->gate.pass([&] { cap->audio_cb(stereo, frames, timestamp_ns, cap->user); });
}

void tc_capture::gated_log(const char* message, void* self) {
  auto* cap = static_cast<tc_capture*>(self);
  if (cap->log_cb == nullptr) return;
  cap->gate.pass([&] { cap->log_cb(message, cap->user); });
}

bool tc_capture::establish(std::unique_ptr<CaptureStream>& out) {
  auto s = std::make_unique<CaptureStream>();
  std::string error;
  s->screen = open_screen(log, &error);
  if (!s->screen) {
    log.line("display query failed: %s", error.c_str());
    return false;
  }
  const Monitor& mon = s->screen->monitor();
  s->screen->set_bound(std::max(width, height));
  Size size = s->screen->bounded(mon.width, mon.height);
  log.line("capture %dx%d -> encoded %dx%d", mon.width, mon.height, size.width, size.height);
  if (!s->screen->attach(size, &error)) {
    log.line("add stream output failed: %s", error.c_str());
    return false;
  }
  if (audio_cb != nullptr) {
    AudioSource::Stage stage{};
    s->audio = AudioSource::open(
        gated_audio, this,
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
  handoff.close();
}

void tc_capture::video_loop() {
  pthread_setname_np(pthread_self(), "tc-video");
  // Each tick earns encode_fps; a tick that has earned fps encodes, so n of every fps
  // ticks do, evenly spread (every 2nd at half the rate, every 3rd at a third).
  int32_t credit = fps;
  for (;;) {
    {
      std::unique_lock lock(pace_mu);
      std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(next_deadline_ns)};
      pace_cv.wait_until(lock, deadline, [this] { return !running.load(); });
    }
    if (!running) return;  // stop or give-up ends the pacing
    credit += encode_fps.load(std::memory_order_relaxed);
    if (credit >= fps) {
      credit -= fps;
      tick();
    }
    // One deadline; a late tick moves it instead of bursting to catch up.
    next_deadline_ns += interval_ns;
    uint64_t now = host_clock_ns();
    if (next_deadline_ns < now) next_deadline_ns = now + interval_ns;
  }
}

void tc_capture::tick() {
  I420Frame& picture = handoff.begin_grab();
  uint64_t taken = 0;
  bool grabbed = false;
  bool lost = false;
  bool resized = false;
  Monitor mon;
  Size encoded;
  std::string why;
  long code = 0;
  const char* domain = "";
  {
    std::lock_guard lock(stream_mu);
    if (stream && stream->screen) {
      ScreenSource::Grab g = stream->screen->grab(picture, &taken);
      // A new monitor size is no outage: the stream goes on at the new size, and the
      // encoder opens a new session (a keyframe) for it.
      resized = g == ScreenSource::Grab::kResized;
      grabbed = g == ScreenSource::Grab::kFrame || resized;
      if (resized) {
        mon = stream->screen->monitor();
        encoded = {picture.width(), picture.height()};
      }
      if (g == ScreenSource::Grab::kLost) {
        lost = true;
        why = stream->screen->lost().description;
        code = stream->screen->lost().code;
        domain = stream->screen->domain();
      }
    }
  }
  // Without a new picture (a still screen, a lost one) the last one is sent again, so the
  // stream keeps its rate.
  handoff.finish_grab(grabbed, taken);
  if (resized)
    log.line("monitor changed: capture %dx%d -> encoded %dx%d", mon.width, mon.height, encoded.width,
             encoded.height);
  if (lost) on_stream_stopped({domain, code, why});
}

void tc_capture::encode_loop() {
  pthread_setname_np(pthread_self(), "tc-encode");
  // No job before the first picture, so a keyframe request waits for it.
  while (std::optional<FrameHandoff::Job> job = handoff.next()) {
    bool force = keyframe_requested.exchange(false);
    encoder.encode(*job->picture, job->timestamp_ns, force, !job->fresh);
  }
}

void tc_capture::on_stream_stopped(const StopReason& why) {
  if (stopping) {
    log.line("capture stream stopped (clean) — domain=%s code=%ld desc=\"%s\"", why.domain, why.code,
             why.description.c_str());
    return;
  }
  log.line("capture stream stopped (system) — domain=%s code=%ld desc=\"%s\" — auto-restarting", why.domain,
           why.code, why.description.c_str());
  schedule_restart();
}

void tc_capture::schedule_restart() {
  if (stopping) return;
  const RestartPolicy::Step step = restart.on_lost();
  if (step.kind == RestartPolicy::Step::kAlreadyPending) return;
  if (step.kind == RestartPolicy::Step::kGiveUp) {
    log.line("capture stream restart: giving up after %d attempts; stopping pace timer",
             RestartPolicy::kMaxAttempts);
    running = false;
    wake_threads();
    return;
  }
  log.line("capture stream restart: attempt %d in %.0fs", step.attempt,
           std::chrono::duration<double>(step.delay).count());
  retire_stream();
  restarts.post_after(std::chrono::nanoseconds(0), [this] { reap_retired(); });
  restarts.post_after(step.delay, [this] { restart_attempt(); });
}

void tc_capture::restart_attempt() {
  reap_retired();
  if (stopping) {
    restart.attempt_done();
    return;
  }
  std::unique_ptr<CaptureStream> s;
  bool ok = establish(s);
  restart.attempt_done();
  if (!ok) {
    schedule_restart();
    return;
  }
  // stop() waits for this job before it tears down, so checking here is enough to never
  // leave a stream running after stop returned.
  if (stopping) return;
  install(std::move(s));
  restart.succeeded();
  log.line("capture stream restart: success — capture resumed");
}

void tc_capture::join_threads() {
  wake_threads();
  teardown_stage = "pacing thread (the X server is not answering)";
  if (video_thread.joinable()) video_thread.join();
  teardown_stage = "encoding thread";
  if (encode_thread.joinable()) encode_thread.join();
  teardown_stage = "restart attempt (the X server or the sound server is not answering)";
  restarts.shutdown();
}

// Everything stop ends and frees; on the teardown thread.
void tc_capture::teardown() {
  join_threads();
  teardown_stage = "capture stream (the X server or the sound server is not answering)";
  release_streams();
  handoff.reset();
  encoder.teardown();
  teardown_stage = "";
}

bool tc_capture::teardown_pending() {
  return last_teardown && !last_teardown->is_set();
}

// Runs teardown() and waits for it at most `limit`; false when it is still under way.
bool tc_capture::teardown_within(std::chrono::nanoseconds limit) {
  auto done = std::make_shared<Latch>();
  last_teardown = done;
  holds.fetch_add(1);
  try {
    // Detached on purpose: it may have to outlive stop and destroy, holding the object.
    std::thread([this, done] {
      pthread_setname_np(pthread_self(), "tc-stop");
      teardown();
      done->set();
      release_hold();
    }).detach();
  } catch (const std::system_error&) {
    holds.fetch_sub(1);
    teardown();
    done->set();
    return true;
  }
  return done->wait_for(limit);
}

void tc_capture::release_hold() {
  if (holds.fetch_sub(1) == 1) delete this;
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
  if (cap->teardown_pending()) {
    cap->direct_log.line("start capture failed: the previous capture has not stopped yet");
    return -1;
  }
  // Nothing of an earlier run is left that could call back.
  cap->gate.open();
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
    cap->restart.reset();
    cap->handoff.reset();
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
  cap->running = false;
  // An earlier stop already waited its time for what is still stuck.
  if (cap->teardown_pending()) return;
  // Ends the pacing and any pending or running restart before the stream goes, so no
  // stream is started once stop has returned; also frees what a capture that gave up
  // still holds.
  cap->wake_threads();
  if (!cap->teardown_within(kStopWait)) {
    cap->log.line("capture stop: gave up after %lld s waiting for the %s; it is left behind and freed once it ends",
                  static_cast<long long>(kStopWait.count()), cap->teardown_stage.load());
  }
  // From here on nothing reaches the engine, whatever was left behind.
  cap->gate.close();
}

void tc_capture_destroy(tc_capture* cap) {
  if (cap == nullptr) return;
  tc_capture_stop(cap);
  // Freed now, or by a teardown still under way once it ends.
  cap->release_hold();
}

void tc_capture_request_keyframe(tc_capture* cap) {
  if (cap != nullptr) cap->keyframe_requested = true;
}

int32_t tc_capture_set_video_bitrate(tc_capture* cap, uint32_t bitrate_kbps) {
  if (cap == nullptr) return -1;
  cap->encoder.set_bitrate(encoder_bitrate_bps(bitrate_kbps));
  return 0;
}

int32_t tc_capture_set_video_frame_rate(tc_capture* cap, int32_t fps) {
  if (cap == nullptr || fps < 1 || fps > cap->fps) return -1;
  cap->encode_fps.store(fps, std::memory_order_relaxed);
  cap->encoder.set_frame_rate(fps);
  return 0;
}

bool tc_capture_has_screen_permission(void) {
  return has_screen_permission();
}

tc_screen_access tc_capture_request_screen_access(void) {
  return request_screen_access();
}

bool tc_capture_request_screen_permission(void) {
  return request_screen_access() == TC_SCREEN_ALLOWED;
}

void tc_capture_set_log(tc_log_cb log_cb, void* user) {
  set_process_log({log_cb, user});
}

}  // extern "C"
