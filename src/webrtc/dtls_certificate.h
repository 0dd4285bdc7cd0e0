#pragma once
// The DTLS certificate of every session: ECDSA P-256, made once per process.
// GStreamer's own is RSA-2048, whose server flight (~1350 bytes) does not fit
// one datagram under a 1200-byte path MTU; with P-256 it is near 800.

#include <string>

#include "common/error.h"

namespace trellicast {

struct DtlsCertificate {
  std::string pem;          // certificate, then private key: what dtlsdec's "pem" takes
  std::string fingerprint;  // SHA-256 of the DER certificate, "AB:CD:..." as in a=fingerprint
};

// Made on the first call (a few milliseconds), then the same every time.
const Result<DtlsCertificate>& dtls_certificate();

}  // namespace trellicast
