#pragma once
// The connection-state tracker: webrtcbin's state and the peer's RTCP in,
// the session's connection state (webrtc/connection_state.h) and its
// reactions out. webrtcbin never reports Disconnected, so a connected peer
// that has gone silent is watched for here.

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "media/silence_limit.h"
#include "stream/stream_status.h"
#include "webrtc/connection_state.h"
#include "webrtc/gst_util.h"

namespace trellicast {

PeerConnectionState from_gst(GstWebRTCPeerConnectionState state);
// The warning of a session the deadline below gave up on, `state` being its last.
void log_connect_deadline(PeerConnectionState state);

// webrtcbin never reports Disconnected by itself: libnice keeps a dead pair
// "connected" until its keep-alive checks give up, and then reports Failed. So
// a connected peer that stops sending RTCP for longer than its SilenceLimit
// counts as disconnected.
inline constexpr guint kLivenessCheckMs = 250;

// A session not Connected this long after the answer fails as if webrtcbin had
// reported Failed: with DTLS lost on the way webrtcbin stays Connecting for
// ever. 10 s covers ICE's own checks on a slow path (a second or two) and a
// DTLS flight lost three times in a row (retransmitted after 1 + 2 + 4 s);
// a path that loses more than that will not carry the stream either.
inline constexpr guint kConnectDeadlineMs = 10'000;
// A gap this long between the liveness checks means the process did not run.
inline constexpr gint64 kStoppedGapUs = G_USEC_PER_SEC;

// The connection state as the session reports it: webrtcbin's state, with
// Connected read as Disconnected while the peer is silent. Fed from
// webrtcbin's and rtpbin's threads; evaluated on the session's loop only, so
// the reactions leave in the order the states were seen.
class StateTracker {
 public:
  explicit StateTracker(StreamStatusPtr status) : status_(std::move(status)) {}

  void on_stack_state(PeerConnectionState s) {
    if (s == PeerConnectionState::Connected) heard_at_.store(g_get_monotonic_time());
    stack_.store(s);
  }
  void on_peer_rtcp() {
    const gint64 now = g_get_monotonic_time();
    std::lock_guard lock(rhythm_mu_);
    if (now - heard_at_.load(std::memory_order_relaxed) > limit_us_.load(std::memory_order_relaxed)) {
      rhythm_.restart();
    }
    limit_us_.store(rhythm_.on_report(now), std::memory_order_relaxed);
    heard_at_.store(now, std::memory_order_relaxed);
  }
  PeerConnectionState current() const { return reported_.load(); }

  void evaluate() {
    // Evaluated every kLivenessCheckMs: a longer gap means the process was
    // stopped, and the peer's silence meanwhile was ours. It gets a fresh
    // limit from now, and the gap says nothing of its rhythm.
    const gint64 now = g_get_monotonic_time();
    if (const gint64 last = evaluated_at_.exchange(now); last != 0 && now - last > kStoppedGapUs) {
      std::lock_guard lock(rhythm_mu_);
      rhythm_.restart();
      heard_at_.store(now, std::memory_order_relaxed);
    }
    PeerConnectionState s = stack_.load();
    if (s == PeerConnectionState::Connected && g_get_monotonic_time() - heard_at_.load(std::memory_order_relaxed) >
                                                   limit_us_.load(std::memory_order_relaxed)) {
      s = PeerConnectionState::Disconnected;
    }
    // A handshake that ends while the session is being stopped (or has
    // failed) connects nothing: the session's tasks are gone.
    if (s == PeerConnectionState::Connected && status_->ending()) return;
    if (s == reported_.load()) return;
    reported_.store(s);
    log_connection_state(s);
    emit_for_connection_state(*status_, s);
  }

  // kConnectDeadlineMs after the answer: a session never connected fails.
  void connect_deadline_passed() {
    if (status_->connected_at_ns() != 0 || status_->ending()) return;
    log_connect_deadline(reported_.load());
    reported_.store(PeerConnectionState::Failed);
    emit_for_connection_state(*status_, PeerConnectionState::Failed);
  }

 private:
  const StreamStatusPtr status_;
  std::atomic<PeerConnectionState> stack_{PeerConnectionState::New};
  std::atomic<gint64> heard_at_{0};
  std::atomic<gint64> evaluated_at_{0};
  std::atomic<gint64> limit_us_{SilenceLimit::kUntilKnownUs};
  std::mutex rhythm_mu_;  // reports may come from more than one of rtpbin's threads
  SilenceLimit rhythm_;
  std::atomic<PeerConnectionState> reported_{PeerConnectionState::New};
};

using TrackerPtr = std::shared_ptr<StateTracker>;

// Feeds the tracker: webrtcbin's state changes (each evaluated as a short step
// on `loop_context`, so webrtcbin's thread never waits on the application)
// and rtpbin's sign that the peer's RTCP arrived. Answer the handler ids.
gulong watch_connection_state(GstElement* webrtc, TrackerPtr tracker, GMainContext* loop_context);
gulong watch_peer_rtcp(GstElement* rtpbin, TrackerPtr tracker);
// Re-evaluates every kLivenessCheckMs on `loop_context`, so silence is seen.
gst::SourcePtr start_liveness_timer(TrackerPtr tracker, GMainContext* loop_context);
// Calls connect_deadline_passed() once, kConnectDeadlineMs from now, on `loop_context`.
gst::SourcePtr start_connect_deadline(TrackerPtr tracker, GMainContext* loop_context);

}  // namespace trellicast
