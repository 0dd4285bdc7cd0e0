#include "webrtc/rtcp_bye_filter.h"

#include "webrtc/gst_util.h"

namespace trellicast {
namespace {

constexpr uint8_t kByeType = 203;

GstPadProbeReturn drop_bye(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  std::optional<std::vector<uint8_t>> kept = strip_rtcp_bye({map.data, map.size});
  gst_buffer_unmap(buffer, &map);
  if (!kept) return GST_PAD_PROBE_OK;
  if (kept->empty()) return GST_PAD_PROBE_DROP;
  GstBuffer* out = gst_buffer_new_memdup(kept->data(), kept->size());
  gst_buffer_copy_into(out, buffer, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_METADATA), 0, -1);
  gst_buffer_unref(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = out;
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::optional<std::vector<uint8_t>> strip_rtcp_bye(std::span<const uint8_t> rtcp) {
  bool found = false;
  for (size_t at = 0; at < rtcp.size();) {
    if (rtcp.size() - at < 4) return std::nullopt;
    const size_t len = (static_cast<size_t>(rtcp[at + 2]) << 8 | rtcp[at + 3]) * 4 + 4;
    if (len > rtcp.size() - at) return std::nullopt;
    found = found || rtcp[at + 1] == kByeType;
    at += len;
  }
  if (!found) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(rtcp.size());
  for (size_t at = 0; at < rtcp.size();) {
    const size_t len = (static_cast<size_t>(rtcp[at + 2]) << 8 | rtcp[at + 3]) * 4 + 4;
    if (rtcp[at + 1] != kByeType) out.insert(out.end(), rtcp.begin() + at, rtcp.begin() + at + len);
    at += len;
  }
  return out;
}

bool filter_outgoing_rtcp_bye(GstElement* rtpbin) {
  gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(rtpbin, "send_rtcp_src_0"));
  if (!pad) return false;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, drop_bye, nullptr, nullptr);
  return true;
}

}  // namespace trellicast
