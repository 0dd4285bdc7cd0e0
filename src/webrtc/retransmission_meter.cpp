#include "webrtc/retransmission_meter.h"

#include <cstring>

namespace trellicast {
namespace {

constexpr size_t kRtpHeaderBytes = 12;

void count(GstBuffer* buf, const RetransmissionMeter& meter) {
  uint8_t header[kRtpHeaderBytes];
  const size_t got = gst_buffer_extract(buf, 0, header, sizeof header);
  const uint64_t n = retransmission_bytes(header, got, gst_buffer_get_size(buf), meter);
  if (n != 0) meter.bytes->fetch_add(n, std::memory_order_relaxed);
}

GstPadProbeReturn on_rtx_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& meter = *static_cast<RetransmissionMeter*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    count(GST_PAD_PROBE_INFO_BUFFER(info), meter);
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) count(gst_buffer_list_get(list, i), meter);
  }
  return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtprtxsend") != 0)
    return;
  gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(element, "src"));
  if (!src) return;
  const auto& meter = *static_cast<RetransmissionMeter*>(data);
  gst_pad_add_probe(src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_rtx_output, gst::to_user_data(meter), gst::destroy_user_data<RetransmissionMeter>);
}

void destroy_meter(gpointer data, GClosure*) {
  gst::destroy_user_data<RetransmissionMeter>(data);
}

}  // namespace

uint64_t retransmission_bytes(const uint8_t* header, size_t header_len, size_t packet_size,
                              const RetransmissionMeter& meter) {
  if (header_len < kRtpHeaderBytes || (header[0] >> 6) != 2) return 0;
  const uint32_t ssrc = static_cast<uint32_t>(header[8]) << 24 | static_cast<uint32_t>(header[9]) << 16 |
                        static_cast<uint32_t>(header[10]) << 8 | header[11];
  return ssrc == meter.video_ssrc || ssrc == meter.audio_ssrc ? 0 : packet_size;
}

gulong watch_retransmissions(GstElement* pipeline, RetransmissionMeter meter) {
  return g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added),
                               gst::to_user_data(std::move(meter)), destroy_meter, GConnectFlags(0));
}

}  // namespace trellicast
