#include "webrtc/dtls_warmup.h"

#include "webrtc/gst_util.h"

namespace trellicast {

std::jthread warm_dtls_certificate() {
  return std::jthread([] {
    gst::ensure_init();
    // The element itself is thrown away; the certificate stays cached.
    if (GstElement* e = gst_element_factory_make("dtlsdec", nullptr)) gst::ObjectPtr<GstElement>(GST_ELEMENT(gst_object_ref_sink(e)));
  });
}

}  // namespace trellicast
