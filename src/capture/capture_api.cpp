/*
 * Points the CaptureApi table at the native tc_capture functions by position, so the order here
 * must follow the struct's fields: swapping stop and destroy, which share a signature, would still
 * compile.
 */
#include "capture/capture_api.h"

namespace trellicast {

const CaptureApi& native_capture_api() {
  static const CaptureApi api{tc_capture_create,
                              tc_capture_start,
                              tc_capture_stop,
                              tc_capture_destroy,
                              tc_capture_request_keyframe,
                              tc_capture_set_video_bitrate,
                              tc_capture_set_video_frame_rate,
                              tc_capture_has_screen_permission,
                              tc_capture_request_screen_access};
  return api;
}

}  // namespace trellicast
