#pragma once
// The video sender's pacing: one access unit's packets leave spread at a
// multiple of the pacing target (congestion::Pacer's budget), so a keyframe
// does not arrive at a bottleneck as one burst. Audio is written by its own
// task and never waits here; its bytes, and the retransmissions the WebRTC
// stack sent, are charged to the same budget so that video yields to them.
// Without a target (null, or not positive) packets go out back to back.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/error.h"
#include "congestion/pacer.h"
#include "media/rtp.h"
#include "media/track.h"

namespace trellicast {

struct PacingInputs {
  std::shared_ptr<const std::atomic<int64_t>> target_bps;
  // Running totals of bytes sent outside the video sender.
  std::shared_ptr<const std::atomic<uint64_t>> retransmitted_bytes;
  std::shared_ptr<const std::atomic<uint64_t>> audio_bytes;
};

class VideoPacing {
 public:
  explicit VideoPacing(PacingInputs in) : in_(std::move(in)) {}

  struct Sent {
    Status status;          // the first write that failed; the rest of the unit is dropped
    uint64_t write_us = 0;  // time spent in the track's writes, waits left out
  };
  // Writes the packets in order; returns early when `stop` is requested.
  Sent send(const RtpPacketList& packets, RtpTrack& track, const std::stop_token& stop);

 private:
  int64_t target() const;
  void charge_others();
  // False when the stop came first.
  bool wait_until(int64_t deadline_us, const std::stop_token& stop);

  // Retransmissions are charged at most this share of the pacing rate; the
  // rest is forgiven. They leave webrtcbin unpaced, and a receiver asking for
  // the same packets again and again would otherwise hold video back for good.
  static constexpr double kRetransmissionShare = 0.5;

  PacingInputs in_;
  std::optional<congestion::Pacer> pacer_;
  int64_t target_bps_ = 0;
  uint64_t retransmitted_seen_ = 0;
  int64_t retransmissions_charged_at_us_ = 0;
  uint64_t audio_seen_ = 0;
  std::mutex wait_mu_;  // only the sender's own waits use it
  std::condition_variable_any wake_;
};

}  // namespace trellicast
