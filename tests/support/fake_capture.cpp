/*
 * Implements the flat capture functions over one process-wide state and hands them out as a table
 * through api(). create() builds a FakeNative, keeps it by shared ownership and returns its raw
 * address as the handle, which later calls cast back. The test then plays the native side through
 * that object, whose callbacks run under its own lock. Nothing here takes an object's lock while
 * holding the state lock, and callbacks run without the state lock held by these functions.
 */
#include "support/fake_capture.h"

#include <algorithm>

namespace tc_test {
namespace {

struct State {
  std::mutex mu;
  bool fail_create = false;
  int32_t start_rc = 0;
  bool frame_during_stop = false;
  tc_screen_access access = TC_SCREEN_ALLOWED;
  int permission_requests = 0;
  std::vector<std::string> calls;
  // Created and not yet destroyed. `last` is a second owner, so the newest object can still be
  // inspected after destroy.
  std::vector<std::shared_ptr<FakeNative>> live;
  std::shared_ptr<FakeNative> last;
};

State& state() {
  static State s;
  return s;
}

// Takes the state lock itself, and std::mutex is not recursive, so callers must call this before
// locking.
void record(const char* call) {
  std::lock_guard lock(state().mu);
  state().calls.emplace_back(call);
}

FakeNative* as_fake(tc_capture* cap) {
  return reinterpret_cast<FakeNative*>(cap);
}

}  // namespace

// The flat functions, as the bridge sees them.
struct FakeCaptureFns {
  static tc_capture* create(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_kbps,
                            tc_video_cb video_cb, tc_audio_cb audio_cb, tc_log_cb log_cb, void* user) {
    // Recorded ahead of the failure check, so a create that returns null still shows in calls();
    // `last` then keeps the previous object.
    record("create");
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.fail_create) return nullptr;
    auto obj = std::make_shared<FakeNative>();
    obj->width = width;
    obj->height = height;
    obj->fps = fps;
    obj->bitrate_kbps = bitrate_kbps;
    obj->video_cb_ = video_cb;
    obj->audio_cb_ = audio_cb;
    obj->log_cb_ = log_cb;
    obj->user_ = user;
    s.live.push_back(obj);
    s.last = obj;
    return reinterpret_cast<tc_capture*>(obj.get());
  }
  static int32_t start(tc_capture* cap) {
    record("start");
    if (cap == nullptr) return -1;
    std::lock_guard lock(state().mu);
    return state().start_rc;
  }
  static void stop(tc_capture* cap) {
    record("stop");
    // The flag is copied out so that the state lock is free again before the callback runs; a
    // callback that reached start() or stop() would otherwise block on it.
    bool frame = false;
    {
      std::lock_guard lock(state().mu);
      frame = state().frame_during_stop;
    }
    static constexpr uint8_t kLast[] = {0, 0, 0, 1, 0x65, 0xee};
    if (frame && cap != nullptr) as_fake(cap)->video(kLast, false, 0);
  }
  static void destroy(tc_capture* cap) {
    record("destroy");
    if (cap == nullptr) return;
    FakeNative* obj = as_fake(cap);
    {
      std::lock_guard lock(obj->mu_);  // waits for a callback in flight
      // From here on the object's callback methods do nothing. Calling destroy from inside one of
      // its own callbacks would lock mu_ twice on one thread.
      obj->alive_ = false;
    }
    auto& s = state();
    std::lock_guard lock(s.mu);
    // May free the object when neither `last` nor the test holds it, which is why its lock is
    // released first.
    std::erase_if(s.live, [&](const auto& p) { return p.get() == obj; });
  }
  static void request_keyframe(tc_capture* cap) {
    // Atomic rather than under mu_, so a keyframe can be requested from within a callback.
    if (cap != nullptr) as_fake(cap)->keyframes_.fetch_add(1);
  }
  static int32_t set_video_bitrate(tc_capture* cap, uint32_t kbps) {
    if (cap == nullptr) return -1;
    FakeNative* obj = as_fake(cap);
    std::lock_guard lock(obj->mu_);
    obj->bitrates_.push_back(kbps);
    return 0;
  }
  static int32_t set_video_frame_rate(tc_capture* cap, int32_t fps) {
    if (cap == nullptr) return -1;
    FakeNative* obj = as_fake(cap);
    // The rate given to create is the ceiling: after create with 60, 30 is recorded, while 0 and
    // 61 return -1 and leave no entry.
    if (fps < 1 || fps > obj->fps) return -1;
    std::lock_guard lock(obj->mu_);
    obj->frame_rates_.push_back(fps);
    return 0;
  }
  static bool has_screen_permission() {
    std::lock_guard lock(state().mu);
    return state().access == TC_SCREEN_ALLOWED;
  }
  static tc_screen_access request_screen_access() {
    std::lock_guard lock(state().mu);
    ++state().permission_requests;
    return state().access;
  }
};

void FakeNative::video(std::span<const uint8_t> bytes, bool keyframe, uint64_t timestamp_ns, uint32_t w,
                       uint32_t h) {
  // Held across the callback, so destroy cannot finish while one is running.
  std::lock_guard lock(mu_);
  if (alive_ && video_cb_) video_cb_(bytes.data(), bytes.size(), keyframe, w, h, timestamp_ns, user_);
}
void FakeNative::audio(std::span<const float> interleaved, uint64_t timestamp_ns) {
  std::lock_guard lock(mu_);
  // Two floats make one frame: 960 samples are passed on as 480 frames, and an odd last sample is
  // not counted.
  if (alive_ && audio_cb_) audio_cb_(interleaved.data(), interleaved.size() / 2, timestamp_ns, user_);
}
void FakeNative::log(const char* line) {
  std::lock_guard lock(mu_);
  if (alive_ && log_cb_) log_cb_(line, user_);
}
void FakeNative::video_raw(const uint8_t* data, size_t len) {
  std::lock_guard lock(mu_);
  if (alive_ && video_cb_) video_cb_(data, len, false, 1920, 1080, 1, user_);
}
void FakeNative::audio_raw(const float* data, size_t frames) {
  std::lock_guard lock(mu_);
  if (alive_ && audio_cb_) audio_cb_(data, frames, 1, user_);
}
bool FakeNative::destroyed() const {
  std::lock_guard lock(mu_);
  return !alive_;
}
std::vector<uint32_t> FakeNative::bitrate_changes() const {
  std::lock_guard lock(mu_);
  return bitrates_;
}
std::vector<int32_t> FakeNative::frame_rate_changes() const {
  std::lock_guard lock(mu_);
  return frame_rates_;
}

FakeCapture::FakeCapture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.fail_create = false;
  s.start_rc = 0;
  s.frame_during_stop = false;
  s.access = TC_SCREEN_ALLOWED;
  s.permission_requests = 0;
  s.calls.clear();
  // Drops objects an earlier test never destroyed; their raw handles are valid only while someone
  // still holds a shared pointer.
  s.live.clear();
  s.last.reset();
}
FakeCapture::~FakeCapture() = default;

const trellicast::CaptureApi& FakeCapture::api() {
  // Entries are matched by position; stop, destroy and request_keyframe share a signature, so
  // swapping them would still compile.
  static const trellicast::CaptureApi a{FakeCaptureFns::create,
                                        FakeCaptureFns::start,
                                        FakeCaptureFns::stop,
                                        FakeCaptureFns::destroy,
                                        FakeCaptureFns::request_keyframe,
                                        FakeCaptureFns::set_video_bitrate,
                                        FakeCaptureFns::set_video_frame_rate,
                                        FakeCaptureFns::has_screen_permission,
                                        FakeCaptureFns::request_screen_access};
  return a;
}

void FakeCapture::fail_create(bool fail) {
  std::lock_guard lock(state().mu);
  state().fail_create = fail;
}
void FakeCapture::start_result(int32_t rc) {
  std::lock_guard lock(state().mu);
  state().start_rc = rc;
}
void FakeCapture::frame_during_stop(bool on) {
  std::lock_guard lock(state().mu);
  state().frame_during_stop = on;
}
void FakeCapture::screen_permission(bool granted) {
  // Takes no lock here because screen_access() does.
  screen_access(granted ? TC_SCREEN_ALLOWED : TC_SCREEN_UNREACHABLE);
}
void FakeCapture::screen_access(tc_screen_access access) {
  std::lock_guard lock(state().mu);
  state().access = access;
}
int FakeCapture::permission_requests() const {
  std::lock_guard lock(state().mu);
  return state().permission_requests;
}
std::shared_ptr<FakeNative> FakeCapture::last() const {
  std::lock_guard lock(state().mu);
  return state().last;
}
std::vector<std::string> FakeCapture::calls() const {
  std::lock_guard lock(state().mu);
  return state().calls;
}
int FakeCapture::live_objects() const {
  std::lock_guard lock(state().mu);
  return static_cast<int>(state().live.size());
}

}  // namespace tc_test
