#pragma once
// Where the transport's feedback about our packets goes: transport-wide
// packet reports, REMB and receiver reports. The WebRTC layer calls it from
// GStreamer's threads; an implementation takes the call quickly, never
// blocks on media, and stamps "now" itself.

#include <cstdint>
#include <optional>
#include <span>

#include "congestion/feedback.h"

namespace trellicast::congestion {

class FeedbackSink {
 public:
  virtual ~FeedbackSink() = default;
  // One batch, in the order of the transport-wide numbers.
  virtual void on_transport_feedback(std::span<const PacketFeedback> packets) = 0;
  virtual void on_remb(int64_t bitrate_bps) = 0;
  // fraction_lost in [0, 1]; rtt_us when the report answers a sender report.
  virtual void on_receiver_report(double fraction_lost, std::optional<int64_t> rtt_us) = 0;
};

}  // namespace trellicast::congestion
