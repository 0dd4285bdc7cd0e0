/*
 * Owns one native capture and turns its callbacks into channel samples. start() makes both
 * channels, puts their senders in a CallbackContext and gives its address to the native object,
 * through which the trampolines find it again. The caller receives the capture and both receivers
 * together. The context has to outlive the native object, which fixes the teardown order on a
 * failed start and in the destructor.
 */
#include "capture/screen_capture.h"

#include <cstring>
#include <string>
#include <string_view>

#include "common/log.h"
#include "common/utf8.h"

namespace trellicast {

void video_trampoline(const uint8_t* data, size_t len, bool keyframe, uint32_t width, uint32_t height,
                      uint64_t timestamp_ns, void* user) noexcept {
  if (user == nullptr || data == nullptr || len == 0) return;
  const auto* ctx = static_cast<const CallbackContext*>(user);
  ctx->video_tx.send(VideoSample{Bytes::copy_from(data, len), keyframe, width, height, timestamp_ns});
}

void audio_trampoline(const float* interleaved_stereo, size_t frames, uint64_t timestamp_ns,
                      void* user) noexcept {
  if (user == nullptr || interleaved_stereo == nullptr || frames == 0) return;
  const auto* ctx = static_cast<const CallbackContext*>(user);
  // A frame is one left and one right value, so 480 frames are copied as 960 floats.
  ctx->audio_tx.send(
      AudioSample{std::vector<float>(interleaved_stereo, interleaved_stereo + 2 * frames), timestamp_ns});
}

void log_trampoline(const char* message, void* user) noexcept {
  (void)user;
  if (message == nullptr) return;
  const std::string_view text(message, std::strlen(message));
  // A line that is not valid UTF-8 is dropped whole.
  if (!utf8::valid(text)) return;
  log::get(log::kCapture)->info("[tc_capture] {}", text);
}

void install_native_log() {
  tc_capture_set_log(log_trampoline, nullptr);
}

Result<CaptureStart> ScreenCapture::start(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate_kbps,
                                       const CaptureApi& api) {
  auto [video_tx, video_rx] = dropping_channel<VideoSample>(kCaptureVideoDepth);
  auto [audio_tx, audio_rx] = unbounded_channel<AudioSample>();
  // On the heap, so the address handed to the native side stays the same when ctx moves into the
  // ScreenCapture.
  auto ctx = std::make_shared<CallbackContext>(CallbackContext{std::move(video_tx), std::move(audio_tx)});

  tc_capture* handle =
      api.create(static_cast<int32_t>(width), static_cast<int32_t>(height), static_cast<int32_t>(fps),
                 bitrate_kbps, video_trampoline, audio_trampoline, log_trampoline, ctx.get());
  if (handle == nullptr) return Error("tc_capture_create returned null");

  const int32_t rc = api.start(handle);
  if (rc != 0) {
    // The native object goes before the context its callbacks write to.
    api.destroy(handle);
    return Error("tc_capture_start failed (rc=" + std::to_string(rc) + ")");
  }

  log::get(log::kCapture)->info("[Trellicast] capture started {}x{} @ {}fps", width, height, fps);
  auto capture = std::make_shared<ScreenCapture>(Key{}, api, std::move(ctx), handle);
  return CaptureStart{std::move(capture), std::move(video_rx), std::move(audio_rx)};
}

ScreenCapture::~ScreenCapture() {
  // The callbacks hold a bare pointer to the context, so it may go only after destroy has
  // returned; released earlier, a late callback would write to freed memory.
  api_.stop(handle_);
  api_.destroy(handle_);
  ctx_.reset();
}

void ScreenCapture::request_keyframe() const {
  api_.request_keyframe(handle_);
}

bool ScreenCapture::set_video_bitrate(uint32_t bitrate_kbps) const {
  return api_.set_video_bitrate(handle_, bitrate_kbps) == 0;
}

bool ScreenCapture::set_video_frame_rate(uint32_t fps) const {
  return api_.set_video_frame_rate(handle_, static_cast<int32_t>(fps)) == 0;
}

}  // namespace trellicast
