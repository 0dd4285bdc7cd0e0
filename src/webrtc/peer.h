#pragma once
// The WebRTC peer session of one publishing session, on GStreamer webrtcbin:
// two send-only tracks (H.264 video first, then Opus audio) fed with complete
// RTP packets, the offer, the answer and the reaction to connection states.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "stream/events.h"
#include "media/track.h"

namespace trellicast {

inline constexpr std::string_view kStreamId = "corvel";
inline constexpr std::string_view kVideoTrackId = "corvel-video";
inline constexpr std::string_view kAudioTrackId = "corvel-audio";

struct PeerConfig {
  std::string stun_host = TC_STUN_HOST;  // the session uses stun:<host>:3478
  // Adds 127.0.0.1 as the only host candidate, so that a peer on the same
  // machine (the local ingest, tests) is reachable without a network.
  bool allow_loopback_ice = false;

  // TRELLICAST_ICE_LOOPBACK=1 turns loopback ICE on.
  static PeerConfig from_env();
};

// The connection's state as the session reports it: webrtcbin's state, except
// that a connected peer silent for 5 s (no RTCP at all) counts as
// Disconnected until it is heard again; webrtcbin never reports Disconnected
// itself, and reaches Failed only when its keep-alive checks give up.
enum class PeerConnectionState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view to_string(PeerConnectionState state);

// The connection-state reaction, in its two halves: the log line (at once) and
// the event (a clear on Connected, a warning on Disconnected, the stream error
// on Failed unless `stopped` is already set).
void log_connection_state(PeerConnectionState state);
void emit_for_connection_state(AppHandle& app, std::atomic<bool>& stopped, PeerConnectionState state);

class PeerSession;

// What the set-up hands to the session controller.
struct PeerSetup {
  std::shared_ptr<PeerSession> peer_connection;
  StoppedFlag stopped;
  std::shared_ptr<RtpTrack> video_track;
  std::shared_ptr<RtpTrack> audio_track;
  std::shared_ptr<RtcpFeedbackSource> video_sender;  // keyframe requests of the video track
};

// Builds the pipeline, the connection and both tracks, and starts the
// connection-state handler. The connection is not negotiated yet.
Result<PeerSetup> setup_peer(AppHandlePtr app, const PeerConfig& cfg);

class PeerSession {
 public:
  struct State;  // the pipeline, its loop thread and the tracks
  explicit PeerSession(std::unique_ptr<State> state);
  ~PeerSession();  // closes
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // Creates the offer, takes its text, then sets it as the local description.
  // The text carries no candidates: gathering starts with the local description.
  Result<std::string> create_offer();
  // Logs the answer's H.264 lines, sets it as the remote description and binds
  // each track to the payload type the answer chose.
  Status apply_answer(std::string_view answer_sdp);
  // Stops the pipeline and its thread; ends the tracks and the feedback reads.
  // Idempotent; concurrent callers wait for the first to finish.
  void close();

  // The last state reported to the handler (Closed once closed).
  PeerConnectionState connection_state() const;

 private:
  std::unique_ptr<State> st_;
};

}  // namespace trellicast
