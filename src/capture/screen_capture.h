#pragma once
// The engine's owner of one native capture (tc_capture). It turns the native
// callbacks into samples on two channels (video bounded, audio unbounded); releasing its last
// reference stops and destroys the native capture, then closes the channels.

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/capture_api.h"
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

// Access units held for the pump, about a second at 60 fps. Beyond it the
// oldest whole unit goes (never part of one), so a pump that fell behind
// resumes with recent pictures; the channel counts what it dropped.
inline constexpr size_t kCaptureVideoDepth = 60;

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

class ScreenCapture {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Creates and starts a native capture of at most width x height at `fps`,
  // encoding at `bitrate_kbps`.
  static Result<CaptureStart> start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                                    const CaptureApi& api = native_capture_api());

  // Only start() builds one.
  ScreenCapture(Key, const CaptureApi& api, std::shared_ptr<CallbackContext> ctx, tc_capture* handle)
      : api_(api), ctx_(std::move(ctx)), handle_(handle) {}
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;
  // Stops, destroys, then releases the context (which ends both channels).
  // May wait up to 5 s for the system capture to stop.
  ~ScreenCapture();

  // An atomic store in the native object; any thread.
  void request_keyframe() const;
  // The encoder's rate and pictures per second (at most the started rate), taken between
  // pictures; atomic stores, any thread. False when the native layer refused.
  bool set_video_bitrate(uint32_t bitrate_kbps) const;
  bool set_video_frame_rate(uint32_t fps) const;

 private:
  CaptureApi api_;
  std::shared_ptr<CallbackContext> ctx_;
  tc_capture* handle_;
};

struct CaptureStart {
  std::shared_ptr<ScreenCapture> capture;
  Receiver<VideoSample> video_rx;
  Receiver<AudioSample> audio_rx;
};

}  // namespace trellicast
