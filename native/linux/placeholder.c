/* Placeholder until the X11/PulseAudio capture lands: every start fails. */
#include <stdlib.h>

#include "tc_capture.h"

/* Offers the capture interface with no capture behind it: create logs through log_cb, when one is
   given, and returns NULL, while the other functions ignore their argument, start answering -1 and
   both permission calls false without prompting the user. */
tc_capture *tc_capture_create(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_kbps,
                              tc_video_cb video_cb, tc_audio_cb audio_cb, tc_log_cb log_cb, void *user) {
  (void)width, (void)height, (void)fps, (void)bitrate_kbps, (void)video_cb, (void)audio_cb;
  if (log_cb) log_cb("capture is not available in this build", user);
  return NULL;
}
int32_t tc_capture_start(tc_capture *cap) { (void)cap; return -1; }
void tc_capture_stop(tc_capture *cap) { (void)cap; }
void tc_capture_destroy(tc_capture *cap) { (void)cap; }
void tc_capture_request_keyframe(tc_capture *cap) { (void)cap; }
bool tc_capture_has_screen_permission(void) { return false; }
bool tc_capture_request_screen_permission(void) { return false; }
