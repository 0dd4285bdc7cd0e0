#pragma once
// The rewrite of the offer's text before it is posted: plain text work, no
// SDP library, so it can be fuzzed on its own.

#include <string>
#include <string_view>

namespace trellicast {

// Asks the ingest for full-band stereo Opus at 256 kbit/s by extending the
// audio section's Opus a=fmtp line, and normalises line endings to CR LF.
// Never fails; changes nothing but line endings and at most one line.
std::string munge_offer_sdp(std::string_view offer);

}  // namespace trellicast
