#pragma once
// The WebRTC peer session of one publishing session, on GStreamer webrtcbin:
// the pipeline and its loop thread, two send-only tracks (H.264 video first,
// then Opus audio; webrtc/tracks.h), the offer and the answer (webrtc/sdp.h)
// and the connection-state tracker (webrtc/liveness.h).

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "congestion/feedback_sink.h"
#include "media/track.h"
#include "stream/stream_status.h"
#include "webrtc/connection_state.h"
#include "webrtc/ice_servers.h"

namespace trellicast {

struct PeerConfig {
  std::string stun_host = TC_STUN_HOST;  // the session uses stun:<host>:3478; none when empty
  // Adds 127.0.0.1 as the only host candidate, so that a peer on the same
  // machine (the local ingest, tests) is reachable without a network; no
  // STUN server is used then.
  bool allow_loopback_ice = false;
  // Where the transport's feedback about our packets goes: transport-wide
  // packet reports, REMB and the receiver reports about our streams; nothing
  // is routed when null.
  std::shared_ptr<congestion::FeedbackSink> feedback;
  // While set, each retransmission goes out twice (with `feedback` only).
  std::shared_ptr<const std::atomic<bool>> retransmit_twice;
  // All we may send, bit/s: retransmissions get a share of it (with `feedback` only).
  std::shared_ptr<const std::atomic<int64_t>> target_bps;
  // Without `feedback`: where the receiver reports about our streams go, and
  // nothing else (the health monitor judges the uplink by their loss).
  std::shared_ptr<congestion::FeedbackSink> reports;

  // ICE servers of this machine's setting (TRELLICAST_TURN_SERVERS), used
  // beside those the ingest hands out. They may hold credentials: never logged.
  std::vector<IceServer> ice_servers;

  // TRELLICAST_ICE_LOOPBACK=1 turns loopback ICE on; TRELLICAST_TURN_SERVERS
  // holds Link header values (rel="ice-server"), read like an ingest's.
  static PeerConfig from_env();
};

class PeerSession;

// What the set-up hands to the session controller.
struct PeerSetup {
  std::shared_ptr<PeerSession> peer_connection;
  StreamStatusPtr status;  // the stream's phase and stop request, fed by the connection state
  std::shared_ptr<RtpTrack> video_track;
  std::shared_ptr<RtpTrack> audio_track;
  std::shared_ptr<RtcpFeedbackSource> video_sender;  // keyframe requests of the video track
  // Bytes sent so far as retransmissions (made inside the stack, on NACK).
  std::shared_ptr<const std::atomic<uint64_t>> retransmitted_bytes;
};

// Builds the pipeline, the connection and both tracks, and starts the
// connection-state handler. The connection is not negotiated yet.
Result<PeerSetup> setup_peer(EventSinkPtr events, const PeerConfig& cfg);

class PeerSession {
 public:
  struct State;  // the pipeline, its loop thread and the tracks
  explicit PeerSession(std::unique_ptr<State> state);
  ~PeerSession();  // closes
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  // Creates the offer and takes its text; the offer becomes the local
  // description only in apply_answer. The text carries no candidates.
  Result<std::string> create_offer();
  // Hands STUN and TURN servers to the ICE agent (the first STUN server
  // replaces the configured one). Only before apply_answer: the agent takes
  // no new servers once gathering has begun.
  void use_ice_servers(const std::vector<IceServer>& servers);
  // Logs the answer's H.264 lines, sets the offer as the local description
  // (gathering starts here, so servers the answer came with are used) and the
  // answer as the remote one, and binds each track to the payload type the
  // answer chose.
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
