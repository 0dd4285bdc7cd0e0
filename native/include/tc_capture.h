/* Flat interface of the native capture layer: screen + system audio capture
 * with H.264 encoding. Plain C; every problem is reported through the log
 * callback, never across this interface. */
#ifndef TC_CAPTURE_H
#define TC_CAPTURE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Pointers handed to a callback are valid only during the call. */
typedef void (*tc_video_cb)(const uint8_t *data, size_t len, bool keyframe, uint32_t width,
                            uint32_t height, uint64_t timestamp_ns, void *user);
typedef void (*tc_audio_cb)(const float *interleaved_stereo, size_t frames, uint64_t timestamp_ns,
                            void *user);
typedef void (*tc_log_cb)(const char *message, void *user);

typedef struct tc_capture tc_capture;

tc_capture *tc_capture_create(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_kbps,
                              tc_video_cb video_cb, tc_audio_cb audio_cb, tc_log_cb log_cb,
                              void *user);
/* 0 on success, -1 on failure (reason logged). Blocks until capture is established. */
int32_t tc_capture_start(tc_capture *cap);
/* Waits up to 5 s for the capture stream to stop. */
void tc_capture_stop(tc_capture *cap);
void tc_capture_destroy(tc_capture *cap);
void tc_capture_request_keyframe(tc_capture *cap);
/* The video's average rate from the next encoded picture on, in the running encoder
 * session (no new session, no keyframe); at least 100 kbit/s, as at create. Any thread.
 * 0, or -1 for a null object. */
int32_t tc_capture_set_video_bitrate(tc_capture *cap, uint32_t bitrate_kbps);
/* Encodes only fps pictures a second (1 <= fps <= the created rate): the pacing keeps its
 * clock and encodes every n-th tick; the bitrate stays the rate per second. Any thread.
 * 0, or -1 for a null object or an fps out of range. */
int32_t tc_capture_set_video_frame_rate(tc_capture *cap, int32_t fps);
/* X11: whether the display can be opened. Wayland (ScreenCast portal): whether a restore
 * token from an earlier grant is kept, or the user allowed sharing during this run. */
bool tc_capture_has_screen_permission(void);

/* The answer to a request for screen access, and when it is no, why: the remedy differs. */
typedef enum tc_screen_access {
  TC_SCREEN_ALLOWED = 0,
  /* Nothing to capture from here: no display, or no screen-sharing service answered. */
  TC_SCREEN_UNREACHABLE = 1,
  /* The user refused or closed the system's screen-sharing dialog. */
  TC_SCREEN_REFUSED = 2,
} tc_screen_access;

/* X11: whether the display can be opened. Wayland: opens the portal's screen picker (no
 * dialog when a kept token still works, or while an earlier grant of this run is held) and
 * keeps the grant for the next capture. Blocks meanwhile; one dialog at a time. */
tc_screen_access tc_capture_request_screen_access(void);
/* tc_capture_request_screen_access() == TC_SCREEN_ALLOWED. */
bool tc_capture_request_screen_permission(void);
/* Where log lines outside any capture go (backend choice, permission answers). */
void tc_capture_set_log(tc_log_cb log_cb, void *user);

#ifdef __cplusplus
}
#endif

#endif
