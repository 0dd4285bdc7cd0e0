#include "webrtc/dtls_elements.h"

#include <cstring>
#include <memory>

#include "common/log.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/dtls_flights.h"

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
