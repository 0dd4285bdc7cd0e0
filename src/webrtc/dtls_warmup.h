#pragma once
// The DTLS set-up has once-per-process costs that would otherwise fall inside
// creating the first offer: GStreamer's DTLS decoder makes its own RSA
// certificate when the first one is created (a few hundred milliseconds,
// even though the session then sets its own), our ECDSA certificate and the
// OpenSSL context for it. The engine's owner starts the warm-up when it
// creates the engine, long before the first start_stream; a session started
// without it warms up itself.

#include <thread>

namespace trellicast {

// Does all that, and loads the WebRTC stack's plugins, on a thread of its
// own. Only the first call in a process starts the work; later calls answer
// an empty thread (the offer then waits in GStreamer for whatever is left of
// it). Join before the process ends (the jthread does).
std::jthread warm_dtls_certificate();

}  // namespace trellicast
