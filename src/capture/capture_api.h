#pragma once
// The seam between the engine and a native capture backend: the flat tc_capture
// functions as a table. The real table calls the platform's backend; tests put
// a double behind the same table. Nothing outside src/capture/ includes the
// native header.

#include <tc_capture.h>

#include <cstdint>

namespace trellicast {

struct CaptureApi {
  tc_capture* (*create)(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_kbps,
                        tc_video_cb video_cb, tc_audio_cb audio_cb, tc_log_cb log_cb, void* user);
  int32_t (*start)(tc_capture* cap);
  void (*stop)(tc_capture* cap);
  void (*destroy)(tc_capture* cap);
  void (*request_keyframe)(tc_capture* cap);
  // The video's average rate and pictures per second from the next picture on, in the
  // running encoder session; 0, or -1 when refused.
  int32_t (*set_video_bitrate)(tc_capture* cap, uint32_t bitrate_kbps);
  int32_t (*set_video_frame_rate)(tc_capture* cap, int32_t fps);
  // Whether this process may capture the screen now, without asking.
  bool (*has_screen_permission)();
  // Asks for screen capture where the platform asks the user; answers whether it is allowed
  // now, and when not, which kind of no it is (the remedy the user is shown follows it).
  tc_screen_access (*request_screen_access)();
};

// The real backend.
const CaptureApi& native_capture_api();

// Sends the native layer's lines outside any capture (the screen backend chosen, the
// portal's answers to permission requests) to the capture log.
void install_native_log();

}  // namespace trellicast
