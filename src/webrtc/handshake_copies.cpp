/*
 * Listens for elements added anywhere in the pipeline, puts a buffer probe on the source pad of
 * each dtlsenc, and from that probe pushes handshake buffers a second time. Elements already
 * present are not visited, so the watch must be connected before the encoder is added.
 */
#include "webrtc/handshake_copies.h"

#include <cstring>

namespace trellicast {
namespace {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kHandshake = 22;

GstPadProbeReturn on_dtls_output(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  // The copy, pushed from below on this thread, passes as it is.
  thread_local bool pushing_copy = false;
  if (pushing_copy) return GST_PAD_PROBE_OK;
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  uint8_t head[3];
  // The extract answers how many bytes it copied, so a buffer shorter than three fails the length
  // test before head is read.
  if (buf == nullptr || !is_dtls_handshake(head, gst_buffer_extract(buf, 0, head, sizeof head))) return GST_PAD_PROBE_OK;
  // The push below runs this probe again on the same thread; without the flag each copy would be
  // copied without end.
  pushing_copy = true;
  gst_pad_push(pad, gst_buffer_ref(buf));
  pushing_copy = false;
  return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "dtlsenc") != 0)
    return;
  gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(element, "src"));
  if (src) gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_dtls_output, nullptr, nullptr);
}

}  // namespace

bool is_dtls_handshake(const uint8_t* data, size_t len) {
  // A record header: content type, then the version, 0xfeff (DTLS 1.0) or 0xfefd (1.2).
  return len >= 3 && (data[0] == kChangeCipherSpec || data[0] == kHandshake) && data[1] == 0xfe &&
         (data[2] == 0xff || data[2] == 0xfd);
}

gulong watch_handshake_output(GstElement* pipeline) {
  return g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace trellicast
