/*
 * Runs GStreamer's initialisation behind a once flag; concurrent callers wait until it finishes.
 */
#include "webrtc/gst_util.h"

#include <mutex>

namespace trellicast::gst {

void ensure_init() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

}  // namespace trellicast::gst
