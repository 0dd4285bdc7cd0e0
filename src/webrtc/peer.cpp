#include "webrtc/peer.h"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/log.h"
#include "media/silence_limit.h"
#include "webrtc/gst_util.h"

namespace trellicast {
namespace {

constexpr int kStunPort = 3478;
// A bound for packets held before the connection is up or while the socket
// is slow; 16 MiB is several seconds at the highest preset. Beyond it the
// oldest packets go (the receiver then asks for a keyframe).
constexpr guint64 kTrackQueueBytes = 16ull << 20;

constexpr const char* kTwccUri = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
constexpr int kTwccExtId = 3;

enum class Kind { Video, Audio };

struct Variant {
  int pt;
  const char* fmtp;  // caps fields of the variant
};

// H.264 at 90 kHz: packetization-mode 1 and 0 for each profile.
constexpr Variant kVideoVariants[] = {
    {102, "packetization-mode=(string)1,profile-level-id=(string)42001f"},
    {127, "packetization-mode=(string)0,profile-level-id=(string)42001f"},
    {125, "packetization-mode=(string)1,profile-level-id=(string)42e01f"},
    {108, "packetization-mode=(string)0,profile-level-id=(string)42e01f"},
    {123, "packetization-mode=(string)1,profile-level-id=(string)640032"},
    {114, "packetization-mode=(string)0,profile-level-id=(string)640032"},
};
constexpr Variant kAudioVariants[] = {
    {111, "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1"},
};

std::span<const Variant> variants(Kind kind) {
  if (kind == Kind::Video) return kVideoVariants;
  return kAudioVariants;
}

const char* kind_name(Kind kind) {
  return kind == Kind::Video ? "video" : "audio";
}

// The caps a track offers: one structure per variant, each with the track's
// SSRC (so the offer declares it, with its retransmission group).
std::string offer_caps(Kind kind, uint32_t ssrc) {
  std::string out;
  for (const Variant& v : variants(kind)) {
    if (!out.empty()) out += ";";
    if (kind == Kind::Video) {
      out += fmt::format(
          "application/x-rtp,media=(string)video,encoding-name=(string)H264,clock-rate=(int)90000,"
          "payload=(int){},{},level-asymmetry-allowed=(string)1,rtcp-fb-nack-pli=(boolean)true,"
          "rtcp-fb-ccm-fir=(boolean)true,rtcp-fb-transport-cc=(boolean)true,extmap-{}=(string){},ssrc=(uint){"
          "}",
          v.pt, v.fmtp, kTwccExtId, kTwccUri, ssrc);
    } else {
      out += fmt::format(
          "application/x-rtp,media=(string)audio,encoding-name=(string)OPUS,clock-rate=(int)48000,"
          "payload=(int){},{},rtcp-fb-transport-cc=(boolean)true,extmap-{}=(string){},ssrc=(uint){}",
          v.pt, v.fmtp, kTwccExtId, kTwccUri, ssrc);
    }
  }
  return out;
}

uint32_t random_ssrc() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(rng());
  return v;
}

// A local track: an appsrc in front of webrtcbin that takes complete RTP
// packets and stamps the negotiated payload type and the track's SSRC.
class AppsrcTrack final : public RtpTrack {
 public:
  AppsrcTrack(Kind kind, gst::ObjectPtr<GstElement> appsrc, uint32_t ssrc)
      : kind_(kind), appsrc_(std::move(appsrc)), ssrc_(ssrc) {}

  Status write_rtp(std::span<const uint8_t> packet) override {
    if (closed_.load(std::memory_order_acquire))
      return Error(fmt::format("{} track is closed", kind_name(kind_)));
    const int pt = pt_.load(std::memory_order_acquire);
    if (pt < 0) return Error(fmt::format("{} track is not negotiated yet", kind_name(kind_)));
    if (packet.size() < 12 || (packet[0] >> 6) != 2) {
      return Error(fmt::format("not an RTP packet ({} bytes)", packet.size()));
    }
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, packet.size(), nullptr);
    GstMapInfo map;
    if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      if (buf != nullptr) gst_buffer_unref(buf);
      return Error(fmt::format("{} track: out of buffer memory", kind_name(kind_)));
    }
    std::memcpy(map.data, packet.data(), packet.size());
    map.data[1] = static_cast<uint8_t>((map.data[1] & 0x80) | pt);
    map.data[8] = static_cast<uint8_t>(ssrc_ >> 24);
    map.data[9] = static_cast<uint8_t>(ssrc_ >> 16);
    map.data[10] = static_cast<uint8_t>(ssrc_ >> 8);
    map.data[11] = static_cast<uint8_t>(ssrc_);
    gst_buffer_unmap(buf, &map);
    const GstFlowReturn ret = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buf);  // takes buf
    if (ret != GST_FLOW_OK) {
      return Error(fmt::format("{} track write failed: {}", kind_name(kind_), gst_flow_get_name(ret)));
    }
    return {};
  }

  void bind(int pt) { pt_.store(pt, std::memory_order_release); }
  void close() { closed_.store(true, std::memory_order_release); }
  GstElement* appsrc() const { return appsrc_.get(); }
  uint32_t ssrc() const { return ssrc_; }
  Kind kind() const { return kind_; }

 private:
  const Kind kind_;
  const gst::ObjectPtr<GstElement> appsrc_;
  const uint32_t ssrc_;
  std::atomic<int> pt_{-1};
  std::atomic<bool> closed_{false};
};

// Keyframe requests of the video sender, queued until the media pump reads them.
class KeyframeFeedback final : public RtcpFeedbackSource {
 public:
  void push(KeyframeRequestKind kind) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      pending_.push_back(kind);
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  Result<std::vector<KeyframeRequestKind>> read_rtcp() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return Error("video sender closed: no more RTCP feedback");
    std::vector<KeyframeRequestKind> batch;
    batch.swap(pending_);
    return batch;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<KeyframeRequestKind> pending_;
  bool closed_ = false;
};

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
  return PeerConnectionState::Unspecified;
}

// webrtcbin never reports Disconnected by itself: libnice keeps a dead pair
// "connected" until its keep-alive checks give up, and then reports Failed. So
// a connected peer that stops sending RTCP for longer than its SilenceLimit
// counts as disconnected.
constexpr guint kLivenessCheckMs = 250;

// The connection state as the session reports it: webrtcbin's state, with
// Connected read as Disconnected while the peer is silent. Fed from
// webrtcbin's and rtpbin's threads; evaluated on the session's loop only, so
// the reactions leave in the order the states were seen.
class StateTracker {
 public:
  StateTracker(AppHandlePtr app, StoppedFlag stopped) : app_(std::move(app)), stopped_(std::move(stopped)) {}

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
    PeerConnectionState s = stack_.load();
    if (s == PeerConnectionState::Connected && g_get_monotonic_time() - heard_at_.load(std::memory_order_relaxed) >
                                                   limit_us_.load(std::memory_order_relaxed)) {
      s = PeerConnectionState::Disconnected;
    }
    if (s == reported_.load()) return;
    reported_.store(s);
    log_connection_state(s);
    emit_for_connection_state(*app_, *stopped_, s);
  }

 private:
  const AppHandlePtr app_;
  const StoppedFlag stopped_;
  std::atomic<PeerConnectionState> stack_{PeerConnectionState::New};
  std::atomic<gint64> heard_at_{0};
  std::atomic<gint64> limit_us_{SilenceLimit::kUntilKnownUs};
  std::mutex rhythm_mu_;  // reports may come from more than one of rtpbin's threads
  SilenceLimit rhythm_;
  std::atomic<PeerConnectionState> reported_{PeerConnectionState::New};
};

using TrackerPtr = std::shared_ptr<StateTracker>;

gboolean evaluate_state(gpointer data) {
  (*static_cast<TrackerPtr*>(data))->evaluate();
  return G_SOURCE_CONTINUE;
}

gboolean evaluate_state_once(gpointer data) {
  (*static_cast<TrackerPtr*>(data))->evaluate();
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

GstPadProbeReturn on_upstream_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev != nullptr && gst_video_event_is_force_key_unit(ev)) {
    gboolean all_headers = FALSE;
    gst_video_event_parse_upstream_force_key_unit(ev, nullptr, &all_headers, nullptr);
    // rtpsession asks for all headers on a Full Intra Request, not on a PLI.
    auto& feedback = *static_cast<std::shared_ptr<KeyframeFeedback>*>(data);
    feedback->push(all_headers ? KeyframeRequestKind::Fir : KeyframeRequestKind::Pli);
  }
  return GST_PAD_PROBE_OK;
}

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

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  }
  return true;
}

// The payload type the answer chose for a media section: its first format
// with our codec's name that we offered.
Result<int> negotiated_pt(const GstSDPMedia* media, Kind kind) {
  const char* want = kind == Kind::Video ? "H264" : "opus";
  if (gst_sdp_media_get_port(media) == 0) {
    return Error(fmt::format("the answer rejected the {} section", kind_name(kind)));
  }
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    const int pt = std::atoi(gst_sdp_media_get_format(media, i));
    bool offered = false;
    for (const Variant& v : variants(kind)) offered = offered || v.pt == pt;
    if (!offered) continue;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key == nullptr || attr->value == nullptr || std::strcmp(attr->key, "rtpmap") != 0) continue;
      std::string_view value(attr->value);  // "<pt> <name>/<rate>[/<channels>]"
      const auto sp = value.find(' ');
      if (sp == std::string_view::npos || std::atoi(std::string(value.substr(0, sp)).c_str()) != pt) continue;
      std::string_view name = value.substr(sp + 1);
      name = name.substr(0, name.find('/'));
      if (iequals(name, want)) return pt;
    }
  }
  return Error(fmt::format("the answer accepts none of the offered {} formats", kind_name(kind)));
}

// Names the tracks in the offer: a=msid:<stream> <track> on each section and
// the same in its a=ssrc msid lines (webrtcbin names the track after its
// transceiver), and drops the repeated a=ssrc lines that webrtcbin writes
// once per codec variant.
void name_tracks(GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    const std::string_view kind = gst_sdp_media_get_media(media);
    const std::string msid = fmt::format("{} {}", kStreamId, kind == "video" ? kVideoTrackId : kAudioTrackId);
    std::vector<std::pair<std::string, std::string>> attrs;
    bool has_msid = false;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      std::string key = attr->key != nullptr ? attr->key : "";
      std::string value = attr->value != nullptr ? attr->value : "";
      if (key == "msid") {
        value = msid;
        has_msid = true;
      } else if (key == "ssrc") {
        const auto at = value.find(" msid:");
        if (at != std::string::npos) value = value.substr(0, at) + " msid:" + msid;
      }
      const std::pair<std::string, std::string> entry{key, value};
      if (key == "ssrc" && std::find(attrs.begin(), attrs.end(), entry) != attrs.end()) continue;
      attrs.push_back(entry);
    }
    if (!has_msid) attrs.emplace_back("msid", msid);
    while (gst_sdp_media_attributes_len(media) > 0) gst_sdp_media_remove_attribute(media, 0);
    for (auto& [key, value] : attrs)
      gst_sdp_media_add_attribute(media, key.c_str(), value.empty() ? nullptr : value.c_str());
  }
}

}  // namespace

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

void emit_for_connection_state(AppHandle& app, std::atomic<bool>& stopped, PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::Failed:
      emit_stream_error(app, stopped,
                        "Network connection failed and could not recover. Check your internet connection.");
      break;
    case PeerConnectionState::Disconnected:
      emit_stream_warning(app, WarningEvent{"network-disconnected", "network",
                                            "Network connection dropped \u2014 trying to recover\u2026"});
      break;
    case PeerConnectionState::Connected:
      emit_stream_warning_clear(app, "network-disconnected");
      break;
    default:
      break;
  }
}

PeerConfig PeerConfig::from_env() {
  PeerConfig cfg;
  const char* v = std::getenv("TRELLICAST_ICE_LOOPBACK");
  cfg.allow_loopback_ice = v != nullptr && std::string_view(v) == "1";
  return cfg;
}

struct PeerSession::State {
  gst::ObjectPtr<GstElement> pipeline;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  gst::MainContextPtr context;
  gst::MainLoopPtr loop;
  gst::SourcePtr bus_watch;
  std::thread loop_thread;
  gulong state_handler = 0;
  TrackerPtr tracker;
  gst::ObjectPtr<GstElement> rtpbin;  // webrtcbin's, for the peer's RTCP
  gulong rtcp_handler = 0;
  gst::SourcePtr liveness_timer;
  gst::ObjectPtr<GstPad> probe_pad;
  gulong probe_id = 0;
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
    if (loop_thread.joinable()) {
      stop_loop();
      if (loop_thread.get_id() == std::this_thread::get_id()) {
        loop_thread.detach();  // released from its own handler; the loop ends by itself
      } else {
        loop_thread.join();
      }
    }
  }

  void disconnect_handlers() {
    if (state_handler != 0) g_signal_handler_disconnect(webrtc, state_handler);
    if (rtcp_handler != 0) g_signal_handler_disconnect(rtpbin.get(), rtcp_handler);
    state_handler = rtcp_handler = 0;
  }

  void stop_loop() {
    gst::SourcePtr quit(g_idle_source_new());
    g_source_set_callback(quit.get(), quit_loop, loop.get(), nullptr);
    g_source_attach(quit.get(), context.get());
    g_source_unref(quit.release());  // the context keeps it until it runs
  }

  Status add_track(Kind kind, int mline);
  Status bind_track(AppsrcTrack& track, int pt);
};

Status PeerSession::State::add_track(Kind kind, int mline) {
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

  auto track = std::make_shared<AppsrcTrack>(kind, std::move(appsrc), ssrc);
  if (kind == Kind::Video) {
    // NACK and retransmission: without them a lost packet costs a keyframe.
    g_object_set(trans.get(), "do-nack", TRUE, nullptr);
    feedback = std::make_shared<KeyframeFeedback>();
    probe_pad = std::move(srcpad);
    probe_id = gst_pad_add_probe(probe_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                                 gst::to_user_data(feedback),
                                 gst::destroy_user_data<std::shared_ptr<KeyframeFeedback>>);
    video = std::move(track);
  } else {
    audio = std::move(track);
  }
  return {};
}

Status PeerSession::State::bind_track(AppsrcTrack& track, int pt) {
  // Narrow the source to the chosen variant before the first packet flows.
  const std::string caps_text = offer_caps(track.kind(), track.ssrc());
  gst::CapsPtr all(gst_caps_from_string(caps_text.c_str()));
  for (guint i = 0; i < gst_caps_get_size(all.get()); ++i) {
    int p = -1;
    gst_structure_get_int(gst_caps_get_structure(all.get(), i), "payload", &p);
    if (p == pt) {
      gst::CapsPtr one(gst_caps_copy_nth(all.get(), i));
      g_object_set(track.appsrc(), "caps", one.get(), nullptr);
      track.bind(pt);
      log::get(log::kWebrtc)
          ->debug("[Trellicast] {} track: payload type {}, ssrc {}", kind_name(track.kind()), pt,
                  track.ssrc());
      return {};
    }
  }
  return Error(fmt::format("payload type {} was not offered for {}", pt, kind_name(track.kind())));
}

Result<PeerSetup> setup_peer(AppHandlePtr app, const PeerConfig& cfg) {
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
  if (!cfg.stun_host.empty()) {
    // webrtcbin reads STUN servers as stun://host:port.
    const std::string stun = fmt::format("stun://{}:{}", cfg.stun_host, kStunPort);
    g_object_set(webrtc, "stun-server", stun.c_str(), nullptr);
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
  st->loop_thread = std::thread([ctx = gst::MainContextPtr(g_main_context_ref(st->context.get())),
                                 loop = gst::MainLoopPtr(g_main_loop_ref(st->loop.get()))] {
    g_main_context_push_thread_default(ctx.get());
    g_main_loop_run(loop.get());
    g_main_context_pop_thread_default(ctx.get());
  });

  // Step 5: `stopped` and the connection-state handler.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  st->tracker = std::make_shared<StateTracker>(app, stopped);
  st->state_handler =
      g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(on_connection_state_notify),
                            gst::to_user_data(StateHandler{st->tracker, st->context.get()}),
                            destroy_state_handler, GConnectFlags(0));
  // Any RTCP from the peer shows the path is alive.
  st->rtpbin.reset(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
  if (!st->rtpbin) return Error("webrtcbin has no rtpbin");
  st->rtcp_handler = g_signal_connect_data(st->rtpbin.get(), "on-ssrc-active", G_CALLBACK(on_ssrc_active),
                                           gst::to_user_data(st->tracker), destroy_tracker, GConnectFlags(0));
  st->liveness_timer.reset(g_timeout_source_new(kLivenessCheckMs));
  g_source_set_callback(st->liveness_timer.get(), evaluate_state, gst::to_user_data(st->tracker),
                        gst::destroy_user_data<TrackerPtr>);
  g_source_attach(st->liveness_timer.get(), st->context.get());

  // Steps 6-7: video first, so its media section comes first.
  if (auto s = st->add_track(Kind::Video, 0); !s) return s.take_error().context("adding the video track");
  if (auto s = st->add_track(Kind::Audio, 1); !s) return s.take_error().context("adding the audio track");

  if (gst_element_set_state(st->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error("starting the webrtc pipeline failed");
  }

  PeerSetup setup;
  setup.stopped = stopped;
  setup.video_track = st->video;
  setup.audio_track = st->audio;
  setup.video_sender = st->feedback;
  setup.peer_connection = std::make_shared<PeerSession>(std::move(st));
  return setup;
}

PeerSession::PeerSession(std::unique_ptr<State> state) : st_(std::move(state)) {}

PeerSession::~PeerSession() {
  close();
}

Result<std::string> PeerSession::create_offer() {
  if (st_->closed.load()) return Error("peer connection is closed");
  gst::PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(st_->webrtc, "create-offer", nullptr, promise.get());
  auto reply = wait_reply(promise.get(), "create offer");
  if (!reply) return reply.take_error();
  GstWebRTCSessionDescription* raw = nullptr;
  if (*reply != nullptr)
    gst_structure_get(*reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  gst::SessionDescriptionPtr offer(raw);
  if (!offer) return Error("create offer: webrtcbin returned no offer");

  name_tracks(offer->sdp);
  std::string text = gst::take_string(gst_sdp_message_as_text(offer->sdp));
  const guint sections = gst_sdp_message_medias_len(offer->sdp);
  if (sections != 2) {
    return Error(fmt::format("create offer: the offer has {} media sections instead of 2", sections));
  }

  gst::PromisePtr set(gst_promise_new());
  g_signal_emit_by_name(st_->webrtc, "set-local-description", offer.get(), set.get());
  if (auto r = wait_reply(set.get(), "set local description"); !r) return r.take_error();
  return text;
}

Status PeerSession::apply_answer(std::string_view answer_sdp) {
  auto logger = log::get(log::kWebrtc);
  // Which H.264 variant the server chose.
  size_t pos = 0;
  while (pos <= answer_sdp.size()) {
    size_t end = answer_sdp.find('\n', pos);
    if (end == std::string_view::npos) end = answer_sdp.size();
    std::string_view line = answer_sdp.substr(pos, end - pos);
    if (end < answer_sdp.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (starts_with(line, "a=fmtp:") && line.find("profile-level-id") != std::string_view::npos) {
      logger->info("[Trellicast] WHEP answer fmtp: {}", line);
    } else if (starts_with(line, "a=rtpmap:") && line.find("H264") != std::string_view::npos) {
      logger->info("[Trellicast] WHEP answer rtpmap: {}", line);
    }
    if (end == answer_sdp.size()) break;
    pos = end + 1;
  }

  if (st_->closed.load()) return Error("peer connection is closed");
  // GStreamer's SDP parser takes almost any text; an answer must at least
  // begin with its version line and carry media sections.
  const std::string text(answer_sdp);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos ||
      (text.compare(first, 4, "v=0\n") != 0 && text.compare(first, 5, "v=0\r\n") != 0)) {
    return Error("SDP parse error: the answer does not start with \"v=0\"");
  }
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    if (raw != nullptr) gst_sdp_message_free(raw);
    return Error("SDP parse error: the answer is not a valid SDP description");
  }
  if (gst_sdp_message_medias_len(raw) == 0) {
    gst_sdp_message_free(raw);
    return Error("SDP parse error: the answer has no media sections");
  }
  gst::SessionDescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, raw));

  // The payload types to stamp: known before webrtcbin sees the answer, so a
  // bad answer leaves both tracks unbound.
  if (gst_sdp_message_medias_len(answer->sdp) != 2) {
    return Error(fmt::format("the answer has {} media sections instead of 2",
                             gst_sdp_message_medias_len(answer->sdp)));
  }
  auto video_pt = negotiated_pt(gst_sdp_message_get_media(answer->sdp, 0), Kind::Video);
  if (!video_pt) return video_pt.take_error();
  auto audio_pt = negotiated_pt(gst_sdp_message_get_media(answer->sdp, 1), Kind::Audio);
  if (!audio_pt) return audio_pt.take_error();

  gst::PromisePtr promise(gst_promise_new());
  g_signal_emit_by_name(st_->webrtc, "set-remote-description", answer.get(), promise.get());
  if (auto r = wait_reply(promise.get(), "set remote description"); !r) return r.take_error();

  if (auto s = st_->bind_track(*st_->video, *video_pt); !s) return s;
  if (auto s = st_->bind_track(*st_->audio, *audio_pt); !s) return s;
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
    if (st.probe_id != 0) {
      gst_pad_remove_probe(st.probe_pad.get(), st.probe_id);
      st.probe_id = 0;
    }
    st.stop_loop();
    if (st.loop_thread.get_id() == std::this_thread::get_id()) {
      st.loop_thread.detach();  // closed from one of its own events; nothing to wait for
    } else {
      st.loop_thread.join();
    }
    st.bus_watch.reset();
    st.liveness_timer.reset();
    st.rtpbin.reset();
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
