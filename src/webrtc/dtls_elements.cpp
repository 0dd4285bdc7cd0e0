#include "webrtc/dtls_elements.h"

#include <cstring>
#include <memory>

#include "common/log.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/dtls_flights.h"
#include "webrtc/dtls_records.h"

namespace trellicast {
namespace {

void free_coalescer(gpointer p) {
  std::unique_ptr<DtlsFlightCoalescer>(static_cast<DtlsFlightCoalescer*>(p));
}

GstBuffer* to_buffer(DtlsFlightCoalescer::Datagram&& d) {
  auto owned = std::make_unique<DtlsFlightCoalescer::Datagram>(std::move(d));
  GstBuffer* buf = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned.get(),
      [](gpointer p) { std::unique_ptr<DtlsFlightCoalescer::Datagram>(static_cast<DtlsFlightCoalescer::Datagram*>(p)); });
  owned.release();  // the buffer's memory owns it now
  return buf;
}

// The encoder's source task is the only thread that pushes here.
GstPadProbeReturn on_dtls_output(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  thread_local bool pushing = false;  // what we push below passes as it is
  if (pushing) return GST_PAD_PROBE_OK;
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf == nullptr) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  auto out = static_cast<DtlsFlightCoalescer*>(data)->push({map.data, map.size});
  gst_buffer_unmap(buf, &map);
  if (out.empty()) return GST_PAD_PROBE_DROP;
  // All but the last go out from here; the last replaces this buffer.
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    pushing = true;
    gst_pad_push(pad, to_buffer(std::move(out[i])));
    pushing = false;
  }
  gst_buffer_unref(buf);
  GST_PAD_PROBE_INFO_DATA(info) = to_buffer(std::move(out.back()));
  return GST_PAD_PROBE_OK;
}

// A peer may send a handshake message again in one datagram with its next
// flight (aiortc: a ClientHello its timer repeated, then the flight our
// repeated answer called for). OpenSSL then dropped the whole datagram, and
// the handshake waited a second more for the peer's timer. One record per
// datagram is what OpenSSL reads best; records never span datagrams.
GstPadProbeReturn on_dtls_input(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  thread_local bool chaining = false;
  if (chaining) return GST_PAD_PROBE_OK;
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buf == nullptr) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const auto records = parse_dtls_records({map.data, map.size});
  gst_buffer_unmap(buf, &map);
  if (!records || records->size() < 2) return GST_PAD_PROBE_OK;
  size_t at = 0;
  for (size_t i = 0; i + 1 < records->size(); ++i) {
    const size_t len = 13 + (*records)[i].length;
    GstBuffer* part = gst_buffer_copy_region(buf, GST_BUFFER_COPY_ALL, at, len);
    at += len;
    chaining = true;
    const GstFlowReturn flow = gst_pad_chain(pad, part);
    chaining = false;
    if (flow != GST_FLOW_OK) break;
  }
  GstBuffer* last = gst_buffer_copy_region(buf, GST_BUFFER_COPY_ALL, at, gst_buffer_get_size(buf) - at);
  gst_buffer_unref(buf);
  GST_PAD_PROBE_INFO_DATA(info) = last;
  return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (std::strcmp(name, "dtlsdec") == 0) {
    const auto& cert = dtls_certificate();
    if (cert) {
      g_object_set(element, "pem", cert->pem.c_str(), nullptr);
    } else {
      log::get(log::kWebrtc)->warn("[Trellicast] {}; keeping GStreamer's own", cert.error().render());
    }
    gst::ObjectPtr<GstPad> sink(gst_element_get_static_pad(element, "sink"));
    if (sink) gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, on_dtls_input, nullptr, nullptr);
  } else if (std::strcmp(name, "dtlsenc") == 0) {
    gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(element, "src"));
    if (!src) return;
    auto coalescer = std::make_unique<DtlsFlightCoalescer>();
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_dtls_output, coalescer.release(), free_coalescer);
  }
}

}  // namespace

gulong watch_dtls_elements(GstElement* pipeline) {
  return g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace trellicast
