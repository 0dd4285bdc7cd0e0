#pragma once
// Routes the transport-wide feedback that rtpsession sends upstream (the
// "RTPTWCCPackets" event) from the track sources' pads to a FeedbackSink.
//
// With one bundled session the same event reaches every source pad; each
// event is passed on once. The packets are read into a fixed array per pad,
// made at set-up, so an event allocates nothing.

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <memory>

#include "congestion/feedback_sink.h"

namespace trellicast {

class TransportFeedbackRoute {
 public:
  // Packets read per call of the sink; a longer event takes several calls.
  static constexpr size_t kBatch = 512;

  explicit TransportFeedbackRoute(std::shared_ptr<congestion::FeedbackSink> sink) : sink_(std::move(sink)) {}

  // Adds the probe to a track source's pad; answers the probe id. The probe
  // keeps the route alive.
  static gulong watch(const std::shared_ptr<TransportFeedbackRoute>& route, GstPad* source_pad);

  // Reads one event and passes its packets on, unless this event was passed
  // on already. `scratch` belongs to the calling pad.
  void on_event(GstEvent* event, std::array<congestion::PacketFeedback, kBatch>& scratch);

 private:
  std::shared_ptr<congestion::FeedbackSink> sink_;
  std::atomic<uint32_t> last_seqnum_{GST_SEQNUM_INVALID};
};

}  // namespace trellicast
