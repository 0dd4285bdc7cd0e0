#pragma once
// The media pump of one streaming session: six workers that move captured
// samples into the published tracks.
//
//   video rx --> video drain --(8 access units)--> video sender (paced) --> video track
//   audio rx --> audio drain (Opus, RTP) ---------------------------> audio track
//   RTCP feedback (PLI/FIR) --(keyframe gate)--> capture keyframe request
//   rate (5 a second) --> the controller's plan into the encoder, held
//                         keyframe requests that became due
//
// Nothing captured before the transport is up is sent, and video sending
// opens (and reopens after the capture channel dropped units) with an IDR.
//   stats (once per second) --> log line, warnings, no-frame error
//   clock watch (4 a second) --> after the process was stopped: stale media
//                         dropped, video reopens with a keyframe asked for at once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "capture/screen_capture.h"
#include "congestion/rate_controller.h"
#include "media/opus_stream.h"
#include "stream/stream_status.h"
#include "media/health.h"
#include "media/pump_counters.h"
#include "media/track.h"

namespace trellicast {

struct PumpInputs {
  StreamStatusPtr status;  // the stream's stop request, errors and warnings
  std::shared_ptr<ScreenCapture> capture;
  std::shared_ptr<RtcpFeedbackSource> video_rtcp;  // the video RTP sender's feedback
  std::shared_ptr<RtpTrack> video_track;
  std::shared_ptr<RtpTrack> audio_track;
  Receiver<VideoSample> video_rx;
  Receiver<AudioSample> audio_rx;
  VideoSample first_video;  // already taken off the channel by the session
  std::optional<AudioSample> first_audio;  // when the caller took one off the channel
  // Called once, on the audio worker, with the first audio sample.
  std::function<void(const AudioSample&)> first_audio_seen;
  // Required (the session creates it at 256 kbit/s); without one the audio
  // pipeline ends at once with its error.
  std::optional<OpusStream> opus;
  // The stats task's clock; a 1 s ticker when null.
  std::unique_ptr<PeriodTicker> stats_ticker;
  // The counters, when the caller wants to look at them; fresh ones when null.
  std::shared_ptr<PumpCounters> counters;
  // While set and positive, the video sender spreads each access unit's
  // packets at 2.5 times this rate; null: no pacing.
  std::shared_ptr<const std::atomic<int64_t>> pacing_target_bps;
  // Bytes the WebRTC stack has retransmitted so far, charged to the pacing
  // budget; null when unknown.
  std::shared_ptr<const std::atomic<uint64_t>> retransmitted_bytes;
  // The preset streamed: its rate and frame rate are the encoder's until
  // adaptation changes them.
  Preset preset = kDefaultPreset;
  // Adaptation: the encoder follows this controller's plan and keyframe
  // requests pass its gate. Null: the preset's fixed rate, requests pass at once.
  std::shared_ptr<congestion::RateController> rate;
  std::chrono::milliseconds rate_period{200};
};

// The six workers of one stream (seven with adaptation), each on a thread the pump owns. A worker
// ends once the stream is ending (the status's stop request wakes every
// wait) or its input ends; a worker whose input ends while the stream runs
// reports the stream error.
class MediaPump {
 public:
  // Asks for a fresh keyframe and starts the workers; returns at once.
  explicit MediaPump(PumpInputs in);
  MediaPump(const MediaPump&) = delete;
  MediaPump& operator=(const MediaPump&) = delete;
  ~MediaPump() { stop(); }

  // Requests the stream's stop (no event) and waits for every worker. Idempotent.
  void stop();

 private:
  StreamStatusPtr status_;
  std::vector<std::jthread> workers_;
};

inline constexpr size_t kVideoQueueDepth = 8;
// A new plan reaches the encoder when its rate differs from the last by more
// than this fraction, or its frame rate differs, or it reaches the preset's rate.
inline constexpr double kRateChangeThreshold = 0.04;

}  // namespace trellicast
