#pragma once
// GStreamer's DTLS elements make their certificate (an RSA key) once per
// process, when the first of them is created: a few hundred milliseconds that
// would otherwise fall inside creating the first offer. The engine's owner
// starts the warm-up when it creates the engine, long before the first
// start_stream; a session started without it warms up itself.

#include <thread>

namespace trellicast {

// Makes that certificate, and loads the WebRTC stack's plugins, on a thread of
// its own. Only the first call in a process starts the work; later calls
// answer an empty thread (the offer then waits in GStreamer for whatever is
// left of it). Join before the process ends (the jthread does).
std::jthread warm_dtls_certificate();

}  // namespace trellicast
