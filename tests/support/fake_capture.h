#pragma once
// A stand-in for the native capture behind the capture seam. ScreenCapture::start
// and the permission and stream commands take FakeCapture::api(); the test then
// plays the native layer: it calls the three callbacks from whatever threads it
// likes, and reads back which native functions the bridge called, in which order.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/screen_capture.h"

namespace tc_test {

struct FakeCaptureFns;

// What a tc_capture* points to in tests.
class FakeNative {
 public:
  int32_t width = 0, height = 0, fps = 0;
  uint32_t bitrate_kbps = 0;

  // Each calls its callback as the native layer would, unless the object has
  // been destroyed (then nothing happens, as after tc_capture_destroy).
  void video(std::span<const uint8_t> bytes, bool keyframe, uint64_t timestamp_ns, uint32_t w = 1920,
             uint32_t h = 1080);
  void audio(std::span<const float> interleaved, uint64_t timestamp_ns);  // frames = size / 2
  void log(const char* line);
  // Raw calls, for null and zero-length cases.
  void video_raw(const uint8_t* data, size_t len);
  void audio_raw(const float* data, size_t frames);

  int keyframe_requests() const { return keyframes_.load(); }
  bool destroyed() const;
  // Every rate and frame rate the bridge set since create, in order.
  std::vector<uint32_t> bitrate_changes() const;
  std::vector<int32_t> frame_rate_changes() const;

 private:
  friend struct FakeCaptureFns;
  tc_video_cb video_cb_ = nullptr;
  tc_audio_cb audio_cb_ = nullptr;
  tc_log_cb log_cb_ = nullptr;
  void* user_ = nullptr;
  std::atomic<int> keyframes_{0};
  std::vector<uint32_t> bitrates_;     // under mu_
  std::vector<int32_t> frame_rates_;  // under mu_
  mutable std::mutex mu_;  // held while a callback runs; destroy waits for it
  bool alive_ = true;
};

// The fake's global state (the flat functions carry no context of their own).
// Construct one per test; it resets the state.
class FakeCapture {
 public:
  FakeCapture();
  ~FakeCapture();
  FakeCapture(const FakeCapture&) = delete;
  FakeCapture& operator=(const FakeCapture&) = delete;

  static const trellicast::CaptureApi& api();

  void fail_create(bool fail);
  void start_result(int32_t rc);
  // Makes stop deliver one last access unit (bytes 00 00 00 01 65 ee), as a
  // native encoder may while it drains.
  void frame_during_stop(bool on);
  // What both permission functions answer (granted by default), and how often
  // the asking one was called. Not granted is "unreachable" unless screen_access says which no.
  void screen_permission(bool granted);
  void screen_access(tc_screen_access access);
  int permission_requests() const;
  // The object of the last create (kept alive for the test after destroy).
  std::shared_ptr<FakeNative> last() const;
  // "create", "start", "stop", "destroy" in call order.
  std::vector<std::string> calls() const;
  int live_objects() const;
};

}  // namespace tc_test
