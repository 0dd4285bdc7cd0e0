#pragma once
// The connection's state as the session reports it, and its reactions: the
// log line and the stream events. Free of GStreamer, so the session's users
// need none of its headers.

#include <string_view>

#include "stream/stream_status.h"

namespace trellicast {

// webrtcbin's state, except that a connected peer silent for 5 s (no RTCP at
// all) counts as Disconnected until it is heard again; webrtcbin reaches
// Failed only when its keep-alive checks give up.
enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(PeerConnectionState state);

// The connection-state reaction, in its two halves: the log line (at once) and
// the event (a clear on Connected, a warning on Disconnected, the stream error
// on Failed unless the stream is already ending).
void log_connection_state(PeerConnectionState state);
void emit_for_connection_state(StreamStatus& status, PeerConnectionState state);

}  // namespace trellicast
