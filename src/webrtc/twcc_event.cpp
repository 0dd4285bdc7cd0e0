/*
 * Recognises rtpsession's transport-wide feedback event and turns its packet list into
 * PacketFeedback records. A caller checks the event first, then calls read_twcc_packets repeatedly
 * with the same position variable until it returns 0, which lets a small fixed buffer serve a list
 * of any length.
 */
#include "webrtc/twcc_event.h"

#include <cstring>

namespace trellicast {

bool is_twcc_event(GstEvent* event) {
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return false;
  const GstStructure* s = gst_event_get_structure(event);
  return s != nullptr && gst_structure_has_name(s, "RTPTWCCPackets");
}

namespace {

// rtpsession hands the packets over as a GValueArray; a GstValueList is read
// the same way.
struct PacketList {
  const GValue* list = nullptr;
  GValueArray* array = nullptr;

  // Only borrows: the array or list belongs to the structure, which must outlive this view. A
  // value of another type leaves both pointers null and reads as empty.
  explicit PacketList(const GValue* v) {
    if (v == nullptr) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(v, g_value_array_get_type())) {
      array = static_cast<GValueArray*>(g_value_get_boxed(v));
    } else if (GST_VALUE_HOLDS_LIST(v)) {
      list = v;
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  guint size() const {
    if (array != nullptr) return array->n_values;
    return list != nullptr ? gst_value_list_get_size(list) : 0;
  }
  const GValue* at(guint i) const {
    if (array != nullptr) return &array->values[i];
    return gst_value_list_get_value(list, i);
  }
};

}  // namespace

size_t read_twcc_packets(const GstStructure* s, std::span<congestion::PacketFeedback> out, size_t* next) {
  const PacketList packets(s != nullptr ? gst_structure_get_value(s, "packets") : nullptr);
  const guint n = packets.size();
  size_t count = 0;
  guint i = next != nullptr ? static_cast<guint>(*next) : 0;
  for (; i < n && count < out.size(); ++i) {
    const GValue* v = packets.at(i);
    if (v == nullptr || !GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* p = gst_value_get_structure(v);
    guint64 local_ts = GST_CLOCK_TIME_NONE;
    guint64 remote_ts = GST_CLOCK_TIME_NONE;
    guint size = 0;
    gboolean lost = FALSE;
    // A packet without a send time cannot be placed on the sender's clock.
    if (!gst_structure_get_uint64(p, "local-ts", &local_ts) || local_ts == GST_CLOCK_TIME_NONE) continue;
    // A field that is absent leaves the default set above, so a packet without remote-ts ends up
    // as lost even when its lost flag is false.
    gst_structure_get_uint64(p, "remote-ts", &remote_ts);
    gst_structure_get_uint(p, "size", &size);
    gst_structure_get_boolean(p, "lost", &lost);
    congestion::PacketFeedback& f = out[count++];
    f.send_us = static_cast<int64_t>(local_ts / 1000);
    f.arrival_us = lost || remote_ts == GST_CLOCK_TIME_NONE ? congestion::kLostArrival
                                                             : static_cast<int64_t>(remote_ts / 1000);
    f.size_bytes = size;
  }
  // The position counts entries looked at, skipped ones included, so it can run ahead of count:
  // three entries of which one lacks local-ts give count 2 and position 3.
  if (next != nullptr) *next = i;
  return count;
}

}  // namespace trellicast
