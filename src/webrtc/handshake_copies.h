#pragma once
// Our DTLS handshake datagrams go out twice. The last flight of the side that
// ends the handshake first (ours, as the server a WHIP answerer makes us) has
// no answer: when it is lost the peer sends its own flight again only after
// its timer (a second), and everything we send meanwhile, the opening
// keyframe with it, falls on a peer without keys. A copy makes such a loss
// rare at the price of a few kilobytes once per session; the peer's DTLS
// drops the duplicate record.

#include <cstddef>
#include <cstdint>

#include "webrtc/gst_util.h"

namespace trellicast {

// True for a datagram that starts with a DTLS handshake or change-cipher-spec
// record (never SRTP/SRTCP, whose first byte is 128-191, nor application data).
bool is_dtls_handshake(const uint8_t* data, size_t len);

// Watches `pipeline` for the DTLS encoder webrtcbin creates and doubles its
// handshake datagrams. Answers the handler id.
gulong watch_handshake_output(GstElement* pipeline);

}  // namespace trellicast
