#pragma once
// GStreamer's DTLS elements make their certificate (an RSA key) once per
// process, when the first of them is created: a few hundred milliseconds that
// would otherwise fall inside creating the first offer.

#include <thread>

namespace trellicast {

// Makes that certificate on a thread of its own, so it overlaps the rest of
// the set-up; the offer waits only for what is left of it. Join before the
// process ends (the jthread does).
std::jthread warm_dtls_certificate();

}  // namespace trellicast
