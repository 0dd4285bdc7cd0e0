#include "webrtc/peer.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/handle.h"
#include "common/log.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/dtls_elements.h"
#include "webrtc/gst_util.h"
#include "webrtc/liveness.h"
#include "webrtc/retransmission_meter.h"
#include "webrtc/rtcp_bye_filter.h"
#include "webrtc/rtcp_feedback.h"
#include "webrtc/sdp.h"
#include "webrtc/tracks.h"
#include "webrtc/transport_feedback.h"

namespace trellicast {
namespace {

constexpr int kStunPort = 3478;
// A bound for packets held before the connection is up or while the socket
// is slow; 16 MiB is several seconds at the highest preset. Beyond it the
// oldest packets go (the receiver then asks for a keyframe).
constexpr guint64 kTrackQueueBytes = 16ull << 20;

gboolean on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  auto* pipeline = static_cast<GstElement*>(data);
  auto logger = log::get(log::kWebrtc);
  switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_LATENCY:
      // Keeps running time, and with it the sender reports' clock mapping, right.
      gst_bin_recalculate_latency(GST_BIN(pipeline));
      break;
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
      GError* err = nullptr;
      gchar* dbg = nullptr;
      const bool is_error = GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR;
      if (is_error) {
        gst_message_parse_error(msg, &err, &dbg);
      } else {
        gst_message_parse_warning(msg, &err, &dbg);
      }
      gst::ErrorPtr owned_err(err);
      std::string debug = gst::take_string(dbg);
      logger->warn("[Trellicast] webrtc pipeline {} from {}: {}", is_error ? "error" : "warning",
                   GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)), err != nullptr ? err->message : "unknown");
      logger->debug("[Trellicast] webrtc pipeline detail: {}", debug);
      break;
    }
    default:
      break;
  }
  return G_SOURCE_CONTINUE;
}

// Debug only: ICE reaching Connected before the session's Connected shows
// how long the DTLS handshake took.
void on_ice_state_notify(GObject* webrtc, GParamSpec*, gpointer) {
  GstWebRTCICEConnectionState s = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  static constexpr const char* kNames[] = {"new",    "checking",     "connected", "completed",
                                           "failed", "disconnected", "closed"};
  const auto i = static_cast<size_t>(s);
  log::get(log::kWebrtc)
      ->debug("[Trellicast] ICE connection state -> {}", i < std::size(kNames) ? kNames[i] : "?");
}

gboolean quit_loop(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// Waits for a webrtcbin promise; the reply (owned by the promise) or an error.
Result<const GstStructure*> wait_reply(GstPromise* promise, std::string_view what) {
  const GstPromiseResult res = gst_promise_wait(promise);
  if (res != GST_PROMISE_RESULT_REPLIED) return Error(fmt::format("{}: no reply from webrtcbin", what));
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    gst::ErrorPtr owned(err);
    return Error(std::string(err != nullptr ? err->message : "unknown error")).context(std::string(what));
  }
  return reply;
}

// The loop thread cannot join itself when the session is closed from one of
// its own callbacks; it is parked here (its loop already told to quit) and
// joined by the next such close or at exit.
void park_own_thread(std::jthread self) {
  static std::mutex mu;
  static std::jthread parked;
  std::lock_guard lock(mu);
  parked = std::move(self);
}

}  // namespace

PeerConfig PeerConfig::from_env() {
  PeerConfig cfg;
  const char* v = std::getenv("TRELLICAST_ICE_LOOPBACK");
  cfg.allow_loopback_ice = v != nullptr && std::string_view(v) == "1";
  if (const char* turn = std::getenv("TRELLICAST_TURN_SERVERS"); turn != nullptr && *turn != '\0') {
    IceServerLinks links = parse_ice_server_links({turn});
    for (const auto& why : links.refused)
      log::get(log::kWebrtc)->warn("[Trellicast] TRELLICAST_TURN_SERVERS: ICE server refused: {}", why);
    cfg.ice_servers = std::move(links.servers);
  }
  return cfg;
}

namespace {

// webrtcbin holds one STUN server and any number of TURN servers.
void hand_ice_servers(GstElement* webrtc, const std::vector<IceServer>& servers) {
  auto lg = log::get(log::kWebrtc);
  bool stun_set = false;
  for (const auto& server : servers) {
    const std::string uri = to_gst_uri(server);
    if (server.scheme == IceServer::Scheme::Stun) {
      if (stun_set) {
        lg->info("[Trellicast] ICE server left out (one STUN server is used): {}", describe(server));
        continue;
      }
      g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
      stun_set = true;
      continue;
    }
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
    if (!added) lg->warn("[Trellicast] the ICE agent did not take the TURN server {}", describe(server));
  }
}

}  // namespace

struct PeerSession::State {
  gst::ObjectPtr<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  gst::MainContextPtr context;
  gst::MainLoopPtr loop;
  gst::SourcePtr bus_watch;
  std::jthread loop_thread;
  gulong state_handler = 0;
  gulong ice_handler = 0;
  TrackerPtr tracker;
  gst::ObjectPtr<GstElement> rtpbin;  // webrtcbin's, for the peer's RTCP
  gulong rtcp_handler = 0;
  std::shared_ptr<congestion::FeedbackSink> feedback_sink;
  // The latest round trip from the peer's reports (adaptive mode), 0 until one.
  std::shared_ptr<std::atomic<int64_t>> rtt_us = std::make_shared<std::atomic<int64_t>>(0);
  Handle<GObject, g_object_unref> rtp_session;  // rtpbin's internal session, while feedback is routed
  RtcpWatch rtcp_watch;
  // The offer made, set as the local description with the answer.
  gst::SessionDescriptionPtr local_offer;
  gulong rtx_handler = 0;
  // Answers NACKs with the original packets once an answer without RTX is applied.
  std::shared_ptr<OriginalResend> originals = std::make_shared<OriginalResend>();
  gulong dtls_handler = 0;
  gulong first_rtcp_handler = 0;
  gst::SourcePtr liveness_timer;
  gst::SourcePtr connect_deadline;  // armed by the answer
  gst::ObjectPtr<GstPad> probe_pad;
  gulong probe_id = 0;
  // Transport-wide feedback probes, one per track source pad.
  std::shared_ptr<TransportFeedbackRoute> feedback_route;
  std::vector<std::pair<gst::ObjectPtr<GstPad>, gulong>> feedback_probes;
  std::shared_ptr<AppsrcTrack> video;
  std::shared_ptr<AppsrcTrack> audio;
  std::shared_ptr<KeyframeFeedback> feedback;
  std::once_flag close_once;
  std::atomic<bool> closed{false};

  ~State() {
    // A set-up that failed half-way: stop what was started.
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    disconnect_handlers();
    if (probe_id != 0) gst_pad_remove_probe(probe_pad.get(), probe_id);
    remove_feedback_probes();
    if (loop_thread.joinable()) {
      stop_loop();
      join_loop();
    }
  }

  void join_loop() {
    if (!loop_thread.joinable()) return;
    if (loop_thread.get_id() == std::this_thread::get_id()) {
      park_own_thread(std::move(loop_thread));
    } else {
      loop_thread.join();
    }
  }

  void disconnect_handlers() {
    if (state_handler != 0) g_signal_handler_disconnect(webrtc, state_handler);
    if (ice_handler != 0) g_signal_handler_disconnect(webrtc, ice_handler);
    if (rtcp_handler != 0) g_signal_handler_disconnect(rtpbin.get(), rtcp_handler);
    if (rtx_handler != 0) g_signal_handler_disconnect(pipeline.get(), rtx_handler);
    if (dtls_handler != 0) g_signal_handler_disconnect(pipeline.get(), dtls_handler);
    if (rtp_session) unwatch_session_rtcp(rtp_session.get(), rtcp_watch);
    if (first_rtcp_handler != 0) g_signal_handler_disconnect(rtpbin.get(), first_rtcp_handler);
    state_handler = ice_handler = rtcp_handler = rtx_handler = dtls_handler = first_rtcp_handler = 0;
  }

  void remove_feedback_probes() {
    for (auto& [pad, id] : feedback_probes) gst_pad_remove_probe(pad.get(), id);
    feedback_probes.clear();
  }

  void stop_loop() {
    gst::SourcePtr quit(g_idle_source_new());
    g_source_set_callback(quit.get(), quit_loop, loop.get(), nullptr);
    g_source_attach(quit.get(), context.get());
    g_source_unref(quit.release());  // the context keeps it until it runs
  }

  Status add_track(TrackKind kind, int mline);
  Status route_feedback(std::shared_ptr<congestion::FeedbackSink> sink);
  Status bind_track(AppsrcTrack& track, int pt, bool transport_cc);
};

Status PeerSession::State::add_track(TrackKind kind, int mline) {
  const uint32_t ssrc = random_ssrc();
  const std::string name = fmt::format("{}-src", kind_name(kind));
  GstElement* src = gst_element_factory_make("appsrc", name.c_str());
  if (src == nullptr) return Error("creating appsrc failed (is gstreamer1.0-plugins-base installed?)");
  gst_bin_add(GST_BIN(pipeline.get()), src);
  auto appsrc = gst::ref(src);

  const std::string caps_text = offer_caps(kind, ssrc);
  gst::CapsPtr caps(gst_caps_from_string(caps_text.c_str()));
  // A caps string that does not parse would silently drop the transceiver.
  if (!caps || gst_caps_get_size(caps.get()) != variants(kind).size()) {
    return Error(fmt::format("bad {} caps: {}", kind_name(kind), caps_text));
  }
  // The source gets its one fixed caps when the answer has chosen a variant;
  // until then the transceiver's codec preferences make the offer.
  g_object_set(src, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "block", FALSE,
               "max-bytes", kTrackQueueBytes, "max-buffers", guint64{0}, "max-time", guint64{0}, "leaky-type",
               GST_APP_LEAKY_TYPE_DOWNSTREAM, nullptr);

  const std::string pad_name = fmt::format("sink_{}", mline);
  gst::ObjectPtr<GstPad> sink(gst_element_request_pad_simple(webrtc, pad_name.c_str()));
  if (!sink) return Error(fmt::format("webrtcbin gave no {} pad", pad_name));
  g_object_set(sink.get(), "msid", std::string(kStreamId).c_str(), nullptr);
  gst::ObjectPtr<GstPad> srcpad(gst_element_get_static_pad(src, "src"));
  const GstPadLinkReturn link = gst_pad_link(srcpad.get(), sink.get());
  if (link != GST_PAD_LINK_OK) {
    return Error(
        fmt::format("linking the {} source failed: {}", kind_name(kind), gst_pad_link_get_name(link)));
  }
  GstWebRTCRTPTransceiver* trans_raw = nullptr;
  g_object_get(sink.get(), "transceiver", &trans_raw, nullptr);
  gst::ObjectPtr<GstWebRTCRTPTransceiver> trans(trans_raw);
  if (!trans) return Error(fmt::format("no transceiver for the {} track", kind_name(kind)));
  g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
               caps.get(), nullptr);

  if (feedback_route) {
    const gulong id = TransportFeedbackRoute::watch(feedback_route, srcpad.get());
    feedback_probes.emplace_back(gst::ref(srcpad.get()), id);
  }
  auto track = std::make_shared<AppsrcTrack>(kind, std::move(appsrc), ssrc);
  if (kind == TrackKind::Video) {
    // NACK and retransmission: without them a lost packet costs a keyframe.
    g_object_set(trans.get(), "do-nack", TRUE, nullptr);
    feedback = std::make_shared<KeyframeFeedback>();
    probe_pad = std::move(srcpad);
    probe_id = watch_keyframe_requests(probe_pad.get(), feedback);
    video = std::move(track);
  } else {
    audio = std::move(track);
  }
  return {};
}

Status PeerSession::State::bind_track(AppsrcTrack& track, int pt, bool transport_cc) {
  // Narrow the source to the chosen variant before the first packet flows.
  gst::CapsPtr one = bound_caps(track.kind(), track.ssrc(), pt, transport_cc);
  if (!one) return Error(fmt::format("payload type {} was not offered for {}", pt, kind_name(track.kind())));
  g_object_set(track.appsrc(), "caps", one.get(), nullptr);
  track.bind(pt, transport_cc);
  log::get(log::kWebrtc)
      ->debug("[Trellicast] {} track: payload type {}, ssrc {}, transport-wide numbers {}", kind_name(track.kind()),
              pt, track.ssrc(), transport_cc ? "on" : "off");
  return {};
}

Status PeerSession::State::route_feedback(std::shared_ptr<congestion::FeedbackSink> sink) {
  // One session carries both bundled tracks.
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session);
  if (session == nullptr) return Error("rtpbin has no session 0");
  rtp_session.reset(session);
  // The round trip the reports measure also judges repeated retransmission requests.
  auto tapped = std::make_shared<RoundTripTap>(std::move(sink), rtt_us);
  rtcp_watch = watch_session_rtcp(session, std::make_shared<RtcpFeedbackRouter>(std::move(tapped), video->ssrc(),
                                                                                audio->ssrc()));
  return {};
}

Result<PeerSetup> setup_peer(EventSinkPtr events, const PeerConfig& cfg) {
  gst::ensure_init();
  static std::atomic<int> counter{0};
  auto st = std::make_unique<PeerSession::State>();

  // Steps 1-4: the stack and the connection with its configuration.
  const std::string pipeline_name = fmt::format("trellicast-peer-{}", ++counter);
  st->pipeline.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new(pipeline_name.c_str()))));
  GstElement* webrtc = gst_element_factory_make("webrtcbin", "webrtc");
  if (webrtc == nullptr) {
    return Error("creating webrtcbin failed (are gstreamer1.0-plugins-bad and gstreamer1.0-nice installed?)");
  }
  gst_bin_add(GST_BIN(st->pipeline.get()), webrtc);
  st->webrtc = webrtc;
  // max-compat is webrtcbin's form of the standard default: one BUNDLE group,
  // one transport, every section with its own port (its "balanced" bundles
  // nothing, "max-bundle" marks audio bundle-only).
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT, nullptr);
  // A loopback session never leaves the machine: no STUN look-up outside.
  if (!cfg.stun_host.empty() && !cfg.allow_loopback_ice) {
    // webrtcbin reads STUN servers as stun://host:port.
    const std::string stun = fmt::format("stun://{}:{}", cfg.stun_host, kStunPort);
    g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
  }
  hand_ice_servers(webrtc, cfg.ice_servers);
  {
    gchar* stun_set = nullptr;
    g_object_get(webrtc, "stun-server", &stun_set, nullptr);
    const std::string shown = gst::take_string(stun_set);
    log::get(log::kWebrtc)->info("[Trellicast] STUN server: {}", shown.empty() ? "none" : shown);
  }
  {
    // Keep-alives that expect an answer: without them libnice never notices
    // a dead path and the session would never reach Failed.
    GstWebRTCICE* ice_raw = nullptr;
    g_object_get(webrtc, "ice-agent", &ice_raw, nullptr);
    gst::ObjectPtr<GstWebRTCICE> ice(ice_raw);
    GObject* agent = nullptr;
    if (ice) g_object_get(ice.get(), "agent", &agent, nullptr);
    if (agent != nullptr) {
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
  }
  if (cfg.allow_loopback_ice) {
    GstWebRTCICE* ice_raw = nullptr;
    g_object_get(webrtc, "ice-agent", &ice_raw, nullptr);
    gst::ObjectPtr<GstWebRTCICE> ice(ice_raw);
    gboolean added = FALSE;
    if (ice) {
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", "127.0.0.1", &added);
      g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    }
    if (!added) return Error("adding 127.0.0.1 as a local ICE address failed");
  }

  st->context.reset(g_main_context_new());
  st->loop.reset(g_main_loop_new(st->context.get(), FALSE));
  gst::ObjectPtr<GstBus> bus(gst_element_get_bus(st->pipeline.get()));
  st->bus_watch.reset(gst_bus_create_watch(bus.get()));
  g_source_set_callback(st->bus_watch.get(), G_SOURCE_FUNC(on_bus_message), st->pipeline.get(), nullptr);
  g_source_attach(st->bus_watch.get(), st->context.get());
  // The thread keeps its own references: it may outlive the session when the
  // session is closed from one of the thread's own callbacks.
  st->loop_thread = std::jthread([ctx = gst::MainContextPtr(g_main_context_ref(st->context.get())),
                                 loop = gst::MainLoopPtr(g_main_loop_ref(st->loop.get()))] {
    g_main_context_push_thread_default(ctx.get());
    g_main_loop_run(loop.get());
    g_main_context_pop_thread_default(ctx.get());
  });

  // Step 5: the stream's status and the connection-state handler.
  auto status = std::make_shared<StreamStatus>(std::move(events));
  st->tracker = std::make_shared<StateTracker>(status);
  st->state_handler = watch_connection_state(webrtc, st->tracker, st->context.get());
  st->ice_handler =
      g_signal_connect(webrtc, "notify::ice-connection-state", G_CALLBACK(on_ice_state_notify), nullptr);
  // Any RTCP from the peer shows the path is alive.
  st->rtpbin.reset(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!st->rtpbin) return Error("webrtcbin has no rtpbin");
  st->rtcp_handler = watch_peer_rtcp(st->rtpbin.get(), st->tracker);
  st->liveness_timer = start_liveness_timer(st->tracker, st->context.get());

  if (cfg.feedback) st->feedback_route = std::make_shared<TransportFeedbackRoute>(cfg.feedback);
  // Steps 6-7: video first, so its media section comes first.
  if (auto s = st->add_track(TrackKind::Video, 0); !s) return s.take_error().context("adding the video track");
  if (auto s = st->add_track(TrackKind::Audio, 1); !s) return s.take_error().context("adding the audio track");
  RetransmissionMeter rtx{.video_ssrc = st->video->ssrc(), .audio_ssrc = st->audio->ssrc()};
  rtx.originals = st->originals;
  if (cfg.feedback) {
    rtx.repeats = std::make_shared<RepeatRequests>();
    rtx.rtt_us = st->rtt_us;
    rtx.twice = cfg.retransmit_twice;
    if (cfg.target_bps) {
      rtx.budget = std::make_shared<RetransmissionBudget>();
      rtx.target_bps = cfg.target_bps;
    }
  }
  std::shared_ptr<const std::atomic<uint64_t>> retransmitted = rtx.bytes;
  st->rtx_handler = watch_retransmissions(st->pipeline.get(), std::move(rtx));
  st->dtls_handler = watch_dtls_elements(st->pipeline.get());
  st->feedback_sink = cfg.feedback ? cfg.feedback : cfg.reports;
  st->first_rtcp_handler = watch_first_peer_rtcp(st->rtpbin.get(), st->feedback);

  if (gst_element_set_state(st->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error("starting the webrtc pipeline failed");
  }

  PeerSetup setup;
  setup.status = status;
  setup.video_track = st->video;
  setup.audio_track = st->audio;
  setup.video_sender = st->feedback;
  setup.retransmitted_bytes = std::move(retransmitted);
  setup.peer_connection = std::make_shared<PeerSession>(std::move(st));
  return setup;
}

PeerSession::PeerSession(std::unique_ptr<State> state) : st_(std::move(state)) {}

PeerSession::~PeerSession() {
  close();
}

namespace {

Result<gst::SessionDescriptionPtr> request_offer(GstElement* webrtc) {
  gst::PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise.get());
  auto reply = wait_reply(promise.get(), "create offer");
  if (!reply) return reply.take_error();
  GstWebRTCSessionDescription* raw = nullptr;
  if (*reply != nullptr)
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  gst::SessionDescriptionPtr offer(raw);
  if (!offer) return Error("create offer: webrtcbin returned no offer");
  return offer;
}

// True when the transport of the first transceiver has this certificate.
bool transport_holds(GstElement* webrtc, const std::string& pem) {
  GstWebRTCRTPTransceiver* trans = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceiver", 0, &trans);
  gst::ObjectPtr<GstWebRTCRTPTransceiver> owned(trans);
  if (!owned) return false;
  GstWebRTCRTPSender* sender_raw = nullptr;
  g_object_get(owned.get(), "sender", &sender_raw, nullptr);
  gst::ObjectPtr<GstWebRTCRTPSender> sender(sender_raw);
  if (!sender) return false;
  GstWebRTCDTLSTransport* transport_raw = nullptr;
  g_object_get(sender.get(), "transport", &transport_raw, nullptr);
  gst::ObjectPtr<GstWebRTCDTLSTransport> transport(transport_raw);
  if (!transport) return false;
  gchar* held = nullptr;
  g_object_get(transport.get(), "certificate", &held, nullptr);
  return gst::take_string(held) == pem;
}

}  // namespace

Result<std::string> PeerSession::create_offer() {
  if (st_->closed.load()) return Error("peer connection is closed");
  auto made = request_offer(st_->webrtc);
  if (!made) return made.take_error();
  gst::SessionDescriptionPtr offer = std::move(*made);
  // webrtcbin 1.22's fingerprint is not our certificate's: the first offer
  // is made before the DTLS decoder it adds gets ours, and even an offer made
  // once the transport holds it names something else (seen here). Name the
  // certificate the transport holds.
  if (const auto& cert = dtls_certificate(); cert && transport_holds(st_->webrtc, cert->pem))
    set_fingerprint(offer->sdp, cert->fingerprint);

  name_tracks(offer->sdp);
  std::string text = gst::take_string(gst_sdp_message_as_text(offer->sdp));
  const guint sections = gst_sdp_message_medias_len(offer->sdp);
  if (sections != 2) {
    return Error(fmt::format("create offer: the offer has {} media sections instead of 2", sections));
  }

  st_->local_offer = std::move(offer);
  return text;
}

void PeerSession::use_ice_servers(const std::vector<IceServer>& servers) {
  if (st_->closed.load()) return;
  hand_ice_servers(st_->webrtc, servers);
}

Status PeerSession::apply_answer(std::string_view answer_sdp) {
  log_answer_codecs(answer_sdp);
  if (st_->closed.load()) return Error("peer connection is closed");
  // The payload types to stamp are known before webrtcbin sees the answer,
  // so a bad answer leaves both tracks unbound.
  auto answer = check_answer(answer_sdp);
  if (!answer) return answer.take_error();

  if (!st_->local_offer) return Error("no offer to answer");
  gst::PromisePtr set(gst_promise_new());
  g_signal_emit_by_name(st_->webrtc, "set-local-description", st_->local_offer.get(), set.get());
  if (auto r = wait_reply(set.get(), "set local description"); !r) return r.take_error();
  st_->local_offer.reset();

  gst::PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(st_->webrtc, "set-remote-description", answer->description.get(), promise.get());
  if (auto r = wait_reply(promise.get(), "set remote description"); !r) return r.take_error();

  if (!answer->video_rtx) st_->originals->start(st_->video->appsrc(), st_->pipeline.get());
  if (auto s = st_->bind_track(*st_->video, answer->video_pt, answer->video_twcc); !s) return s;
  if (auto s = st_->bind_track(*st_->audio, answer->audio_pt, answer->audio_twcc); !s) return s;
  st_->connect_deadline = start_connect_deadline(st_->tracker, st_->context.get());
  // webrtcbin makes the RTP session once both descriptions are set.
  if (st_->feedback_sink && !st_->rtp_session) {
    if (auto s = st_->route_feedback(st_->feedback_sink); !s) return s.take_error().context("routing RTCP feedback");
  }
  if (!filter_outgoing_rtcp_bye(st_->rtpbin.get())) {
    log::get(log::kWebrtc)->warn("[Trellicast] rtpbin has no outgoing RTCP pad: RTCP BYE is not held back");
  }
  return {};
}

void PeerSession::close() {
  std::call_once(st_->close_once, [this] {
    State& st = *st_;
    st.closed.store(true);
    st.feedback->close();
    st.video->close();
    st.audio->close();
    gst_element_set_state(st.pipeline.get(), GST_STATE_NULL);
    st.disconnect_handlers();
    st.originals->stop();
    if (st.probe_id != 0) {
      gst_pad_remove_probe(st.probe_pad.get(), st.probe_id);
      st.probe_id = 0;
    }
    st.remove_feedback_probes();
    st.stop_loop();
    st.join_loop();
    st.bus_watch.reset();
    st.liveness_timer.reset();
    st.connect_deadline.reset();
    st.rtpbin.reset();
    st.rtp_session.reset();
    st.probe_pad.reset();
    st.webrtc = nullptr;
    st.pipeline.reset();
    log::get(log::kWebrtc)->debug("[Trellicast] peer connection closed");
  });
}

PeerConnectionState PeerSession::connection_state() const {
  if (st_->closed.load()) return PeerConnectionState::Closed;
  return st_->tracker->current();
}

}  // namespace trellicast
