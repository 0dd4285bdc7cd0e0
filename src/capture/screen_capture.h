#pragma once
// The engine's owner of one native capture (tc_capture). It turns the native
// callbacks into samples on two unbounded channels; releasing its last
// reference stops and destroys the native capture, then closes the channels.

#include <tc_capture.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/channel.h"
#include "common/error.h"

namespace trellicast {

// One encoded H.264 access unit, Annex B (4-byte start codes; SPS and PPS in
// front of every IDR). Never empty.
struct VideoSample {
  Bytes data;
  bool keyframe = false;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t timestamp_ns = 0;  // host media clock, when the frame went to the encoder
};

// One chunk of interleaved stereo f32 PCM at 48 kHz, values as captured.
struct AudioSample {
  std::vector<float> samples;  // 2 x frames values
  uint64_t timestamp_ns = 0;   // presentation time of the first frame, host media clock
};

// The native functions the bridge calls. Defaults to the real tc_capture_*;
// tests substitute a double.
struct CaptureApi {
  tc_capture* (*create)(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_kbps,
                        tc_video_cb video_cb, tc_audio_cb audio_cb, tc_log_cb log_cb, void* user);
  int32_t (*start)(tc_capture* cap);
  void (*stop)(tc_capture* cap);
  void (*destroy)(tc_capture* cap);
  void (*request_keyframe)(tc_capture* cap);
};
const CaptureApi& native_capture_api();

// What the native callbacks write to; its address is the callbacks' `user`.
// Read-only after creation; lives until the native capture is destroyed.
struct CallbackContext {
  Sender<VideoSample> video_tx;
  Sender<AudioSample> audio_tx;
};

// The native callbacks. They copy what they keep, never block and never let
// an exception escape into native code (an unhandled failure ends the process).
void video_trampoline(const uint8_t* data, size_t len, bool keyframe, uint32_t width, uint32_t height,
                      uint64_t timestamp_ns, void* user) noexcept;
void audio_trampoline(const float* interleaved_stereo, size_t frames, uint64_t timestamp_ns,
                      void* user) noexcept;
void log_trampoline(const char* message, void* user) noexcept;

struct CaptureStart;

class MacCapture {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Creates and starts a native capture of at most width x height at `fps`,
  // encoding at `bitrate_kbps`.
  static Result<CaptureStart> start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                                    const CaptureApi& api = native_capture_api());

  // Only start() builds one.
  MacCapture(Key, const CaptureApi& api, std::shared_ptr<CallbackContext> ctx, tc_capture* handle)
      : api_(api), ctx_(std::move(ctx)), handle_(handle) {}
  MacCapture(const MacCapture&) = delete;
  MacCapture& operator=(const MacCapture&) = delete;
  // Stops, destroys, then releases the context (which ends both channels).
  // May wait up to 5 s for the system capture to stop.
  ~MacCapture();

  // An atomic store in the native object; any thread.
  void request_keyframe() const;

 private:
  CaptureApi api_;
  std::shared_ptr<CallbackContext> ctx_;
  tc_capture* handle_;
};

struct CaptureStart {
  std::shared_ptr<MacCapture> capture;
  Receiver<VideoSample> video_rx;
  Receiver<AudioSample> audio_rx;
};

}  // namespace trellicast
