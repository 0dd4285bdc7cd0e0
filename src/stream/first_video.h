#pragma once
// Waits for the capture's first access unit on a thread of its own, so the
// session can negotiate with the WHIP endpoint while the capture warms up.

#include <chrono>
#include <optional>
#include <thread>

#include "capture/screen_capture.h"
#include "common/error.h"

namespace trellicast {

struct FirstVideo {
  VideoSample sample;
  std::chrono::steady_clock::duration wait{};  // from the capture start instant
};

class FirstVideoWait {
 public:
  // `rx` must outlive this object. Releasing the capture ends the wait early
  // (the channel closes).
  FirstVideoWait(Receiver<VideoSample>& rx, std::chrono::steady_clock::time_point capture_start,
                 std::chrono::milliseconds limit);
  FirstVideoWait(const FirstVideoWait&) = delete;
  FirstVideoWait& operator=(const FirstVideoWait&) = delete;

  // Blocks until the wait has ended; call once.
  Result<FirstVideo> take();

 private:
  std::optional<Result<FirstVideo>> result_;
  std::jthread thread_;  // last: joined before the result goes
};

}  // namespace trellicast
