#include "webrtc/liveness.h"

#include <chrono>

#include "common/log.h"

namespace trellicast {
namespace {


gboolean evaluate_state(gpointer data) {
  (*static_cast<TrackerPtr*>(data))->evaluate();
  // The timer has to repeat: a peer that falls silent raises no signal, so only a later check can
  // notice it.
  return G_SOURCE_CONTINUE;
}

gboolean evaluate_state_once(gpointer data) {
  (*static_cast<TrackerPtr*>(data))->evaluate();
  return G_SOURCE_REMOVE;
}

gboolean connect_deadline(gpointer data) {
  (*static_cast<TrackerPtr*>(data))->connect_deadline_passed();
  return G_SOURCE_REMOVE;
}

struct StateHandler {
  TrackerPtr tracker;
  GMainContext* loop_context;  // outlives the signal connection
};

void on_connection_state_notify(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState gs = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &gs, nullptr);
  auto* h = static_cast<StateHandler*>(data);
  // Stored before the evaluation is queued, because the evaluation reads the tracker's newest
  // state. If Connecting and Connected both arrive before the loop runs, the first step reports
  // Connected and the second finds nothing new.
  h->tracker->on_stack_state(from_gst(gs));
  // The reaction runs as a short step on the session's loop, so webrtcbin's
  // thread never waits on the application.
  g_main_context_invoke_full(h->loop_context, G_PRIORITY_DEFAULT, evaluate_state_once,
                             gst::to_user_data(h->tracker), gst::destroy_user_data<TrackerPtr>);
}

void on_ssrc_active(GstElement*, guint, guint, gpointer data) {
  (*static_cast<TrackerPtr*>(data))->on_peer_rtcp();
}

void destroy_state_handler(gpointer data, GClosure*) {
  gst::destroy_user_data<StateHandler>(data);
}
void destroy_tracker(gpointer data, GClosure*) {
  gst::destroy_user_data<TrackerPtr>(data);
}
}  // namespace

PeerConnectionState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  // Reached only by a value outside the cases above, for example one a newer GStreamer might add.
  return PeerConnectionState::Unspecified;
}

std::string_view to_string(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Unspecified:
      return "Unspecified";
    case PeerConnectionState::New:
      return "New";
    case PeerConnectionState::Connecting:
      return "Connecting";
    case PeerConnectionState::Connected:
      return "Connected";
    case PeerConnectionState::Disconnected:
      return "Disconnected";
    case PeerConnectionState::Failed:
      return "Failed";
    case PeerConnectionState::Closed:
      return "Closed";
  }
  return "Unspecified";
}

void log_connection_state(PeerConnectionState state) {
  log::get(log::kWebrtc)->info("[Trellicast] peer connection state -> {}", to_string(state));
}

// New, Connecting, Closed and Unspecified raise no event.
void emit_for_connection_state(StreamStatus& status, PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Failed:
      status.fail(
          "Network connection failed and could not recover. Check your internet connection.");
      break;
    case PeerConnectionState::Disconnected:
      status.warn(WarningEvent{"network-disconnected", "network",
                                            "Network connection dropped \u2014 trying to recover\u2026"});
      break;
    case PeerConnectionState::Connected:
      // Also runs when a silent peer is heard again, so one stream can be marked more than once.
      // The steady clock keeps the stamp free of wall-clock changes.
      status.mark_connected(static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count()));
      // Must be the same id as the warning raised on Disconnected, or that warning would stay
      // after recovery.
      status.clear_warning("network-disconnected");
      break;
    default:
      break;
  }
}
gulong watch_connection_state(GstElement* webrtc, TrackerPtr tracker, GMainContext* loop_context) {
  // The handler's data is freed when the handler is disconnected or webrtcbin is finalised. The
  // tracker is kept alive until then, but the loop context is only borrowed.
  return g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state_notify),
                               gst::to_user_data(StateHandler{std::move(tracker), loop_context}),
                               destroy_state_handler, GConnectFlags(0));
}

gulong watch_peer_rtcp(GstElement* rtpbin, TrackerPtr tracker) {
  return g_signal_connect_data(rtpbin, "on-ssrc-active", G_CALLBACK(on_ssrc_active),
                               gst::to_user_data(std::move(tracker)), destroy_tracker, GConnectFlags(0));
}

gst::SourcePtr start_liveness_timer(TrackerPtr tracker, GMainContext* loop_context) {
  gst::SourcePtr timer(g_timeout_source_new(kLivenessCheckMs));
  g_source_set_callback(timer.get(), evaluate_state, gst::to_user_data(std::move(tracker)),
                        gst::destroy_user_data<TrackerPtr>);
  // The context takes its own reference, yet dropping the returned handle destroys the source and
  // ends the checks. Silence is noticed up to about 250 ms past the peer's limit, later if the
  // loop is busy.
  g_source_attach(timer.get(), loop_context);
  return timer;
}

gst::SourcePtr start_connect_deadline(TrackerPtr tracker, GMainContext* loop_context) {
  gst::SourcePtr timer(g_timeout_source_new(kConnectDeadlineMs));
  g_source_set_callback(timer.get(), connect_deadline, gst::to_user_data(std::move(tracker)),
                        gst::destroy_user_data<TrackerPtr>);
  g_source_attach(timer.get(), loop_context);
  return timer;
}

void log_connect_deadline(PeerConnectionState state) {
  log::get(log::kWebrtc)
      ->warn("[Trellicast] peer connection not connected {} s after the answer (still {}): giving up",
             kConnectDeadlineMs / 1000, to_string(state));
}

}  // namespace trellicast
