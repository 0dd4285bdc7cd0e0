#include "webrtc/dtls_warmup.h"

#include <atomic>

#include "webrtc/dtls_certificate.h"
#include "webrtc/gst_util.h"

namespace trellicast {

std::jthread warm_dtls_certificate() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return {};
  return std::jthread([] {
    gst::ensure_init();
    const auto& cert = dtls_certificate();
    // The element itself is thrown away; its default certificate and the
    // context made for ours stay cached by GStreamer.
    if (GstElement* e = gst_element_factory_make("dtlsdec", nullptr)) {
      gst::ObjectPtr<GstElement> dec(GST_ELEMENT(gst_object_ref_sink(e)));
      if (cert) g_object_set(dec.get(), "pem", cert->pem.c_str(), nullptr);
    }
    // Loading a plugin (its library and what it links) is once per process too.
    for (const char* name : {"webrtcbin", "appsrc", "rtpbin", "nicesrc", "srtpenc", "rtprtxsend"}) {
      gst::ObjectPtr<GstElementFactory> factory(gst_element_factory_find(name));
      if (!factory) continue;
      gst::ObjectPtr<GstPluginFeature>(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
    }
  });
}

}  // namespace trellicast
