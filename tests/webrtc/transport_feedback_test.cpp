// Transport-wide feedback through the real peer pipeline: the event that
// rtpsession sends upstream reaches the feedback sink once, whole and in
// order, the packets we send leave with their transport-wide numbers, and a
// receiver that answers with transport-wide feedback (webrtcbin, as browsers
// do) is heard by the sink.

#include "webrtc/transport_feedback.h"

#include <gst/app/gstappsrc.h>
#include <gst/video/video-event.h>
#include <gtest/gtest.h>

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/h264_test_encoder.h"
#include "support/ingest.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/recording_app.h"
#include "webrtc/peer.h"
#include "webrtc/sdp.h"
#include "webrtc/tracks.h"

namespace trellicast {
namespace {

using namespace std::chrono_literals;

class RecordingSink : public congestion::FeedbackSink {
 public:
  void on_transport_feedback(std::span<const congestion::PacketFeedback> packets) override {
    std::lock_guard lock(mu_);
    batches_.emplace_back(packets.begin(), packets.end());
  }
  void on_remb(int64_t) override {}
  void on_receiver_report(double, std::optional<int64_t>) override {}
  std::vector<std::vector<congestion::PacketFeedback>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<congestion::PacketFeedback>> batches_;
};

// An "RTPTWCCPackets" event as rtpsession makes it: packet i sent at i ms,
// arriving 20 ms later, every 10th lost.
GstEvent* twcc_event(guint count) {
  GstStructure* s = gst_structure_new_empty("RTPTWCCPackets");
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* packets = g_value_array_new(count);
  for (guint i = 0; i < count; ++i) {
    const bool lost = i % 10 == 9;
    GstStructure* p = gst_structure_new(
        "RTPTWCCPacket", "seqnum", G_TYPE_UINT, i, "local-ts", G_TYPE_UINT64, guint64{i} * GST_MSECOND,
        "remote-ts", G_TYPE_UINT64, lost ? GST_CLOCK_TIME_NONE : (guint64{i} + 20) * GST_MSECOND, "payload-type",
        G_TYPE_UCHAR, 96, "size", G_TYPE_UINT, 1000 + i, "lost", G_TYPE_BOOLEAN, lost, nullptr);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, GST_TYPE_STRUCTURE);
    gst_value_set_structure(&v, p);
    gst_structure_free(p);
    g_value_array_append(packets, &v);
    g_value_unset(&v);
  }
  gst_structure_set(s, "packets", g_value_array_get_type(), packets, nullptr);
  g_value_array_free(packets);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s);
}

// webrtcbin's rtpbin, found from a track's source.
gst::ObjectPtr<GstElement> rtpbin_of(const std::shared_ptr<RtpTrack>& track) {
  auto* appsrc = std::dynamic_pointer_cast<AppsrcTrack>(track)->appsrc();
  gst::ObjectPtr<GstElement> pipeline(GST_ELEMENT(gst_element_get_parent(appsrc)));
  gst::ObjectPtr<GstElement> webrtc(gst_bin_get_by_name(GST_BIN(pipeline.get()), "webrtc"));
  return gst::ObjectPtr<GstElement>(gst_bin_get_by_name(GST_BIN(webrtc.get()), "rtpbin"));
}


// A receiving peer in-process: webrtcbin answers our offer and, like a
// browser, sends transport-wide feedback for what reaches it.
class WebrtcbinReceiver {
 public:
  WebrtcbinReceiver() {
    gst::ensure_init();
    pipeline_.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new("receiver"))));
    webrtc_ = gst_element_factory_make("webrtcbin", "recv");
    gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice_raw = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice_raw, nullptr);
    gst::ObjectPtr<GstWebRTCICE> ice(ice_raw);
    gboolean added = FALSE;
    g_signal_emit_by_name(ice.get(), "add-local-ip-address", "127.0.0.1", &added);
    g_object_set(ice.get(), "ice-tcp", FALSE, nullptr);
    // webrtcbin answers with the header extensions its transceivers name.
    for (const TrackKind kind : {TrackKind::Video, TrackKind::Audio}) {
      gst::CapsPtr caps(gst_caps_from_string(offer_caps(kind, 1).c_str()));
      for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i)
        gst_structure_remove_field(gst_caps_get_structure(caps.get(), i), "ssrc");
      GstWebRTCRTPTransceiver* trans = nullptr;
      g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(),
                            &trans);
      if (trans != nullptr) gst_object_unref(trans);
    }
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), pipeline_.get());
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_candidate), this);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }
  ~WebrtcbinReceiver() {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
  }
  WebrtcbinReceiver(const WebrtcbinReceiver&) = delete;
  WebrtcbinReceiver& operator=(const WebrtcbinReceiver&) = delete;

  // The answer, with the receiver's candidates, once it has gathered them.
  std::string answer(const std::string& offer_text) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer_text.c_str(), &sdp);
    gst::SessionDescriptionPtr offer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    gst::PromisePtr set_remote(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-remote-description", offer.get(), set_remote.get());
    gst_promise_wait(set_remote.get());
    gst::PromisePtr create(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, create.get());
    if (gst_promise_wait(create.get()) != GST_PROMISE_RESULT_REPLIED) return {};
    GstWebRTCSessionDescription* raw = nullptr;
    gst_structure_get(gst_promise_get_reply(create.get()), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw,
                      nullptr);
    gst::SessionDescriptionPtr answer(raw);
    if (!answer) return {};
    gst::PromisePtr set_local(gst_promise_new());
    g_signal_emit_by_name(webrtc_, "set-local-description", answer.get(), set_local.get());
    gst_promise_wait(set_local.get());
    const bool gathered = tc_test::eventually(
        [&] {
          GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
          g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
          return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
        },
        10s);
    if (!gathered) return {};
    std::lock_guard lock(mu_);
    for (guint i = 0; i < gst_sdp_message_medias_len(answer->sdp); ++i) {
      auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer->sdp, i));
      for (const std::string& c : candidates_) gst_sdp_media_add_attribute(media, "candidate", c.c_str());
    }
    return gst::take_string(gst_sdp_message_as_text(answer->sdp));
  }

 private:
  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto* pipeline = static_cast<GstElement*>(data);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    gst::ObjectPtr<GstPad> sinkpad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(pad, sinkpad.get());
  }
  static void on_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
    auto* self = static_cast<WebrtcbinReceiver*>(data);
    std::string_view c(candidate);
    if (c.starts_with("candidate:")) c.remove_prefix(10);
    std::lock_guard lock(self->mu_);
    self->candidates_.emplace_back(c);
  }

  gst::ObjectPtr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  std::mutex mu_;
  std::vector<std::string> candidates_;
};

class TransportFeedback : public ::testing::Test {
 protected:
  PeerSetup setup() {
    PeerConfig cfg;
    cfg.allow_loopback_ice = true;
    cfg.feedback = sink;
    auto s = setup_peer(app, cfg);
    if (!s) ADD_FAILURE() << s.error().render();
    return std::move(s).value();
  }

  // Negotiated with the local ingest and connected: the session and its pads exist.
  void connect(PeerSetup& peer) {
    auto offer = peer.peer_connection->create_offer();
    ASSERT_TRUE(offer) << offer.error().render();
    auto resp = tc_test::http_request("POST", ingest.whip_url(), *offer,
                                      {"Content-Type: application/sdp", "Accept: application/sdp"});
    ASSERT_EQ(resp.status, 201) << resp.error << resp.body << ingest.output();
    ASSERT_TRUE(peer.peer_connection->apply_answer(resp.body));
    ASSERT_TRUE(tc_test::eventually(
        [&] { return peer.peer_connection->connection_state() == PeerConnectionState::Connected; }, 10s));
  }

  // One picture (320x240, a new shade each time) and one Opus packet of
  // silence, as the media path writes them; then 40 ms pass.
  void write_frame(PeerSetup& peer, int frame, int shade_step) {
    auto pic = encoder.encode(static_cast<uint8_t>(40 + frame * shade_step), 90, 200, frame == 0);
    for (auto& pkt : packetizer.packetize(pic.annexb, static_cast<uint32_t>(frame * 3600)))
      ASSERT_TRUE(peer.video_track->write_rtp(pkt));
    static const std::vector<uint8_t> opus_silence = {0xf8, 0xff, 0xfe};
    ASSERT_TRUE(peer.audio_track->write_rtp(
        tc_test::rtp_packet(static_cast<uint16_t>(frame + 1), static_cast<uint32_t>(frame * 960), frame == 0,
                            opus_silence)));
    std::this_thread::sleep_for(40ms);
  }

  tc_test::IngestServer ingest;
  tc_test::H264TestEncoder encoder{320, 240, 25};
  tc_test::H264RtpPacketizer packetizer;

  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<tc_test::RecordingApp> app = std::make_shared<tc_test::RecordingApp>();
  tc_test::LogCapture logs;
};

// Sent upstream where rtpsession sends it, the event reaches both track
// sources of the bundled session; the sink hears it once, a long one in pieces.
// (The local ingest sends no transport-wide feedback of its own.)
TEST_F(TransportFeedback, AnEventFromTheSessionReachesTheSinkOnceWholeAndInOrder) {
  auto peer = setup();
  ASSERT_NO_FATAL_FAILURE(connect(peer));
  auto rtpbin = rtpbin_of(peer.video_track);
  ASSERT_TRUE(rtpbin);
  gst::ObjectPtr<GstPad> session_sink(gst_element_get_static_pad(rtpbin.get(), "send_rtp_sink_0"));
  ASSERT_TRUE(session_sink) << "no send_rtp_sink_0 on rtpbin";

  const guint kPackets = TransportFeedbackRoute::kBatch + 100;
  // The sources do not handle the event (the answer is false); the probes read it on the way.
  (void)gst_pad_push_event(session_sink.get(), twcc_event(kPackets));
  (void)gst_pad_push_event(session_sink.get(), twcc_event(3));

  const auto batches = sink->batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].size(), TransportFeedbackRoute::kBatch);
  EXPECT_EQ(batches[1].size(), 100u);
  EXPECT_EQ(batches[2].size(), 3u);
  size_t i = 0;
  for (size_t b = 0; b < 2; ++b) {
    for (const auto& p : batches[b]) {
      SCOPED_TRACE(i);
      EXPECT_EQ(p.send_us, static_cast<int64_t>(i) * 1000);
      EXPECT_EQ(p.lost(), i % 10 == 9);
      if (!p.lost()) {
        EXPECT_EQ(p.arrival_us, static_cast<int64_t>(i + 20) * 1000);
      }
      EXPECT_EQ(p.size_bytes, 1000 + i);
      ++i;
    }
  }
  // Keyframe requests still come through the same pad.
  GstEvent* pli = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
  gst::ObjectPtr<GstPad> video_src(
      gst_element_get_static_pad(std::dynamic_pointer_cast<AppsrcTrack>(peer.video_track)->appsrc(), "src"));
  gst::ObjectPtr<GstPad> webrtc_sink(gst_pad_get_peer(video_src.get()));
  gst_pad_push_event(webrtc_sink.get(), pli);
  auto got = peer.video_sender->read_rtcp(std::stop_token{});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), 1u);
  peer.peer_connection->close();
  (void)gst_pad_push_event(session_sink.get(), twcc_event(3));
  EXPECT_EQ(sink->batches().size(), 3u) << "nothing after close";
}


// The transport-wide number rtpsession wrote into a packet leaving the
// session (before encryption), or -1 when the packet has none.
int twcc_number(GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return -1;
  int number = -1;
  const uint8_t* d = map.data;
  if (map.size >= 16 && (d[0] & 0x10) != 0) {
    const size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0f);
    const size_t words = static_cast<size_t>(d[at + 2] << 8 | d[at + 3]);
    if (d[at] == 0xBE && d[at + 1] == 0xDE && at + 4 + 4 * words <= map.size) {
      for (size_t i = at + 4; i < at + 4 + 4 * words;) {
        const int id = d[i] >> 4, len = (d[i] & 0x0f) + 1;
        if (id == 0) {  // padding
          ++i;
          continue;
        }
        if (id == kTwccExtId && len == 2) number = d[i + 1] << 8 | d[i + 2];
        i += 1 + static_cast<size_t>(len);
      }
    }
  }
  gst_buffer_unmap(buf, &map);
  return number;
}

struct Numbers {
  std::mutex mu;
  std::vector<std::pair<int, int>> seen;  // payload type, transport-wide number
};

void note_numbers(Numbers& numbers, GstBuffer* buf) {
  uint8_t head[2] = {0, 0};
  gst_buffer_extract(buf, 0, head, 2);
  numbers.seen.emplace_back(head[1] & 0x7f, twcc_number(buf));
}

GstPadProbeReturn on_session_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* numbers = static_cast<Numbers*>(data);
  std::lock_guard lock(numbers->mu);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) note_numbers(*numbers, GST_PAD_PROBE_INFO_BUFFER(info));
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) note_numbers(*numbers, gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

// The answer without the transport-wide extension in its audio section.
std::string without_audio_transport_cc(const std::string& answer) {
  std::string out;
  bool audio = false;
  size_t pos = 0;
  while (pos < answer.size()) {
    size_t end = answer.find('\n', pos);
    end = end == std::string::npos ? answer.size() : end + 1;
    const std::string_view line(answer.data() + pos, end - pos);
    if (line.starts_with("m=")) audio = line.starts_with("m=audio");
    if (!(audio && line.starts_with("a=extmap:") && line.find("transport-wide-cc") != std::string_view::npos))
      out += line;
    pos = end;
  }
  return out;
}

// The transport-wide number only where the answer accepted it: rtpsession
// keeps a record of every packet it numbers until feedback about it comes,
// and a receiver that did not accept the extension never sends any (the
// local ingest's answer has none: the records grew for the whole session).
// Where it was accepted, every packet of the track leaves with the next number.
TEST_F(TransportFeedback, PacketsCarryTheTransportWideNumberOnlyWhereTheAnswerAcceptedIt) {
  enum class Receiver { Ingest, Webrtcbin, WebrtcbinVideoOnly };
  struct Case {
    const char* what;
    Receiver receiver;
    bool video_numbered;
    bool audio_numbered;
  } const cases[] = {
      {"the local ingest: no transport-cc in its answer", Receiver::Ingest, false, false},
      {"a receiver that accepts it in both sections", Receiver::Webrtcbin, true, true},
      {"accepted for video only", Receiver::WebrtcbinVideoOnly, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = setup();
    std::optional<WebrtcbinReceiver> receiver;
    if (c.receiver == Receiver::Ingest) {
      ASSERT_NO_FATAL_FAILURE(connect(peer));
    } else {
      receiver.emplace();
      auto offer = peer.peer_connection->create_offer();
      ASSERT_TRUE(offer) << offer.error().render();
      std::string answer = receiver->answer(*offer);
      ASSERT_NE(answer.find("transport-wide-cc"), std::string::npos) << answer;
      if (c.receiver == Receiver::WebrtcbinVideoOnly) answer = without_audio_transport_cc(answer);
      ASSERT_TRUE(peer.peer_connection->apply_answer(answer));
      ASSERT_TRUE(tc_test::eventually(
          [&] { return peer.peer_connection->connection_state() == PeerConnectionState::Connected; }, 10s));
    }
    auto rtpbin = rtpbin_of(peer.video_track);
    gst::ObjectPtr<GstPad> out(gst_element_get_static_pad(rtpbin.get(), "send_rtp_src_0"));
    ASSERT_TRUE(out);
    Numbers numbers;
    const gulong probe = gst_pad_add_probe(
        out.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        on_session_output, &numbers, nullptr);
    for (int frame = 0; frame < 10; ++frame) ASSERT_NO_FATAL_FAILURE(write_frame(peer, frame, 4));
    ASSERT_TRUE(tc_test::eventually(
        [&] {
          std::lock_guard lock(numbers.mu);
          return numbers.seen.size() >= 20;
        },
        5s));
    gst_pad_remove_probe(out.get(), probe);
    std::lock_guard lock(numbers.mu);
    int previous = -1;
    int video = 0, audio = 0;
    for (size_t i = 0; i < numbers.seen.size(); ++i) {
      const auto [pt, number] = numbers.seen[i];
      const bool is_audio = pt == variants(TrackKind::Audio)[0].pt;
      (is_audio ? audio : video)++;
      if (!(is_audio ? c.audio_numbered : c.video_numbered)) {
        EXPECT_EQ(number, -1) << i << ": payload type " << pt;
        continue;
      }
      EXPECT_GE(number, 0) << i << ": payload type " << pt;
      if (previous >= 0) {
        EXPECT_EQ(number, (previous + 1) & 0xffff) << i;
      }
      previous = number;
    }
    EXPECT_GT(video, 0);
    EXPECT_GT(audio, 0);
    peer.peer_connection->close();
  }
}

// A receiver that sends transport-wide feedback (webrtcbin, as browsers do):
// what it reports on the packets we write reaches the sink, with send times on
// our clock and arrival times for what got through.
TEST_F(TransportFeedback, FeedbackFromAReceivingPeerReachesTheSink) {
  auto peer = setup();
  WebrtcbinReceiver receiver;
  auto offer = peer.peer_connection->create_offer();
  ASSERT_TRUE(offer) << offer.error().render();
  const std::string answer = receiver.answer(*offer);
  ASSERT_FALSE(answer.empty()) << "the receiver made no answer";
  ASSERT_NE(answer.find("transport-wide-cc"), std::string::npos) << answer;
  ASSERT_TRUE(peer.peer_connection->apply_answer(answer));
  ASSERT_TRUE(tc_test::eventually(
      [&] { return peer.peer_connection->connection_state() == PeerConnectionState::Connected; }, 10s));

  bool heard = false;
  for (int frame = 0; frame < 75 && !heard; ++frame) {
    ASSERT_NO_FATAL_FAILURE(write_frame(peer, frame, 2));
    heard = !sink->batches().empty();
  }
  ASSERT_TRUE(heard) << "no transport-wide feedback reached the sink";
  size_t received = 0;
  for (const auto& batch : sink->batches()) {
    for (size_t i = 0; i < batch.size(); ++i) {
      // In transport-wide order, which is the order we sent in.
      if (i > 0) {
        EXPECT_GE(batch[i].send_us, batch[i - 1].send_us) << i;
      }
      EXPECT_GT(batch[i].size_bytes, 0u);
      if (!batch[i].lost()) ++received;
    }
  }
  EXPECT_GT(received, 0u) << "every packet reported lost";
  peer.peer_connection->close();
}

}  // namespace
}  // namespace trellicast
