#pragma once
// What the session changes in the DTLS elements webrtcbin creates: our own
// certificate on the decoder (set as it is added, before the offer reads its
// fingerprint) and one datagram per handshake flight out of the encoder.

#include "webrtc/gst_util.h"

namespace trellicast {

// Watches `pipeline` for those elements. Answers the handler id.
gulong watch_dtls_elements(GstElement* pipeline);

}  // namespace trellicast
