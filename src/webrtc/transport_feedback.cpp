/*
 * Watches a pad for upstream events, picks out the transport-wide feedback and passes its packets
 * to the sink in batches. Each probe has its own scratch array, so pads on one route share only
 * the last sequence number and the sink.
 */
#include "webrtc/transport_feedback.h"

#include "webrtc/gst_util.h"
#include "webrtc/twcc_event.h"

namespace trellicast {
namespace {

struct PadProbe {
  std::shared_ptr<TransportFeedbackRoute> route;
  std::array<congestion::PacketFeedback, TransportFeedbackRoute::kBatch> scratch{};
};

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  // The same pad sees the keyframe requests; those are for the other probe.
  if (is_twcc_event(ev)) {
    auto* probe = static_cast<PadProbe*>(data);
    probe->route->on_event(ev, probe->scratch);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

gulong TransportFeedbackRoute::watch(const std::shared_ptr<TransportFeedbackRoute>& route, GstPad* source_pad) {
  return gst_pad_add_probe(source_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                           gst::to_user_data(PadProbe{route}), gst::destroy_user_data<PadProbe>);
}

void TransportFeedbackRoute::on_event(GstEvent* event, std::array<congestion::PacketFeedback, kBatch>& scratch) {
  const uint32_t seqnum = gst_event_get_seqnum(event);
  // The exchange is one atomic step, so if two pads bring the same event at once, only one gets
  // past.
  if (last_seqnum_.exchange(seqnum, std::memory_order_relaxed) == seqnum) return;
  const GstStructure* s = gst_event_get_structure(event);
  size_t next = 0;
  // With 600 usable packets the sink gets 512, then 88; the third read returns 0 and ends the
  // loop.
  while (const size_t n = read_twcc_packets(s, scratch, &next)) {
    sink_->on_transport_feedback(std::span<const congestion::PacketFeedback>(scratch.data(), n));
  }
}

}  // namespace trellicast
