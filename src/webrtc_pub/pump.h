#pragma once
// The media pump of one streaming session: a supervisor thread and five
// workers that move captured samples into the published tracks.
//
//   video rx --> video drain --(8 access units)--> video sender --> video track
//   audio rx --> audio drain (Opus, RTP) ---------------------------> audio track
//   RTCP feedback (PLI/FIR) --> capture keyframe request
//   stats (once per second) --> log line, warnings, no-frame error

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/screen_capture.h"
#include "encoder/opus_stream.h"
#include "webrtc_pub/events.h"
#include "webrtc_pub/health.h"
#include "webrtc_pub/pump_counters.h"
#include "webrtc_pub/track.h"

namespace trellicast {

struct CaptureLoopInputs {
  AppHandlePtr app;
  StoppedFlag stopped;
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<RtcpFeedbackSource> video_rtcp;  // the video RTP sender's feedback
  std::shared_ptr<RtpTrack> video_track;
  std::shared_ptr<RtpTrack> audio_track;
  Receiver<VideoSample> video_rx;
  Receiver<AudioSample> audio_rx;
  VideoSample first_video;  // already taken off the channels by the session
  AudioSample first_audio;
  // Required (the session creates it at 256 kbit/s); without one the audio
  // pipeline ends at once with its error.
  std::optional<OpusStream> opus;
  // The stats task's clock; a 1 s ticker when null.
  std::unique_ptr<PeriodTicker> stats_ticker;
  // The counters, when the caller wants to look at them; fresh ones when null.
  std::shared_ptr<PumpCounters> counters;
};

// Tracks the detached workers of one pump, so that tests and diagnostics can
// tell when they have all ended. Nothing in the session waits on it.
class WorkerGroup {
 public:
  void started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void ended() {
    std::lock_guard lock(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return running_ == 0; });
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// The supervisor's handle. The session joins it after setting `stopped`; the
// supervisor ends within about 100 ms of that. Dropped unjoined, the
// supervisor is detached.
class CaptureLoop {
 public:
  CaptureLoop(std::thread supervisor, std::shared_ptr<WorkerGroup> workers)
      : supervisor_(std::move(supervisor)), workers_(std::move(workers)) {}
  CaptureLoop(CaptureLoop&&) noexcept = default;
  CaptureLoop& operator=(CaptureLoop&& o) noexcept {
    if (this != &o) {
      if (supervisor_.joinable()) supervisor_.detach();
      supervisor_ = std::move(o.supervisor_);
      workers_ = std::move(o.workers_);
    }
    return *this;
  }
  ~CaptureLoop() {
    if (supervisor_.joinable()) supervisor_.detach();
  }

  void join() {
    if (supervisor_.joinable()) supervisor_.join();
  }
  bool joinable() const { return supervisor_.joinable(); }
  // The five workers (they end once `stopped` is set and their inputs close).
  WorkerGroup& workers() { return *workers_; }

 private:
  std::thread supervisor_;
  std::shared_ptr<WorkerGroup> workers_;
};

// Starts the supervisor and returns at once.
CaptureLoop spawn_capture_loop(CaptureLoopInputs in);

inline constexpr size_t kVideoQueueDepth = 8;
inline constexpr auto kSupervisorPoll = std::chrono::milliseconds(100);

}  // namespace trellicast
