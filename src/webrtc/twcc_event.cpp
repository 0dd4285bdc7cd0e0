#include "webrtc/twcc_event.h"

#include <cstring>

namespace trellicast {

bool is_twcc_event(GstEvent* event) {
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return false;
  const GstStructure* s = gst_event_get_structure(event);
  return s != nullptr && gst_structure_has_name(s, "RTPTWCCPackets");
}

size_t read_twcc_packets(const GstStructure* s, std::span<congestion::PacketFeedback> out, size_t* next) {
  const GValue* list = s != nullptr ? gst_structure_get_value(s, "packets") : nullptr;
  if (list == nullptr || !GST_VALUE_HOLDS_LIST(list)) return 0;
  const guint n = gst_value_list_get_size(list);
  size_t count = 0;
  guint i = next != nullptr ? static_cast<guint>(*next) : 0;
  for (; i < n && count < out.size(); ++i) {
    const GValue* v = gst_value_list_get_value(list, i);
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* p = gst_value_get_structure(v);
    guint64 local_ts = GST_CLOCK_TIME_NONE;
    guint64 remote_ts = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    // A packet without a send time cannot be placed on the sender's clock.
    if (!gst_structure_get_uint64(p, "local-ts", &local_ts) || local_ts == GST_CLOCK_TIME_NONE) continue;
    gst_structure_get_uint64(p, "remote-ts", &remote_ts);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    congestion::PacketFeedback& f = out[count++];
    f.send_us = static_cast<int64_t>(local_ts / 1000);
    f.arrival_us = lost || remote_ts == GST_CLOCK_TIME_NONE ? congestion::kLostArrival
                                                             : static_cast<int64_t>(remote_ts / 1000);
    f.size_bytes = size;
  }
  if (next != nullptr) *next = i;
  return count;
}

}  // namespace trellicast
