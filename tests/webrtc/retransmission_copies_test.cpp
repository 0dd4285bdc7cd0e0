// The NACK path through a real rtprtxsend: how many copies of a packet leave
// for a request, with the repeat filter and the copies the meter adds, as RTX
// or, when the answer has none, as the original packet.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "webrtc/gst_util.h"
#include "webrtc/repeat_requests.h"
#include "webrtc/retransmission_meter.h"
#include "webrtc/sdp.h"

namespace trellicast {
namespace {

// Pushes three RTP packets through a small pipeline, asks for some of them again from the
// receiving end and counts what comes out by payload type. The order matters: the media must be
// sent and drained before the first request, so that the second count holds retransmissions alone.
// The meter under test carries the filter, the budget and the byte counter, and the test keeps
// pointers into it to read the counter afterwards.
constexpr guint kSsrc = 0x1111;
constexpr guint kRtxPt = 97;

// appsrc -> rtprtxsend -> appsink, with the meter watching the pipeline;
// without RTX, as webrtcbin leaves it then: rtprtxsend with no payload map,
// and the originals kept at the source.
class RtxPath {
 public:
  RtxPath(RetransmissionMeter meter, bool with_rtx) {
    if (!with_rtx) meter.originals = std::make_shared<OriginalResend>();
    originals_ = meter.originals;
    gst::ensure_init();
    pipeline_.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    handler_ = watch_retransmissions(pipeline_.get(), std::move(meter));
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    EXPECT_TRUE(src && rtx && sink) << "appsrc, rtprtxsend, appsink (gstreamer1.0-plugins-good/base)";
    gst_bin_add_many(GST_BIN(pipeline_.get()), src, rtx, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, rtx, sink, nullptr));
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,ssrc=(uint)4369");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    if (with_rtx) {
      GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, kRtxPt, nullptr);
      g_object_set(rtx, "payload-type-map", map, nullptr);
      gst_structure_free(map);
    } else {
      originals_->start(src, pipeline_.get());
    }
    g_object_set(sink, "sync", FALSE, nullptr);
    src_ = src;
    sink_ = sink;
    EXPECT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~RtxPath() {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    if (originals_) originals_->stop();
    g_signal_handler_disconnect(pipeline_.get(), handler_);
  }

  // A packet of 112 bytes whose one header extension is an absolute send time of 0.
  void send(uint16_t seq) {
    std::vector<uint8_t> p(112, 0);
    p[0] = 0x90;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[10] = kSsrc >> 8;
    p[11] = kSsrc & 0xff;
    const uint8_t ext[] = {0xBE, 0xDE, 0x00, 0x01, uint8_t(kAbsSendTimeExtId << 4 | 2), 0, 0, 0};
    std::copy(std::begin(ext), std::end(ext), p.begin() + 12);
    GstBuffer* buf = gst_buffer_new_memdup(p.data(), p.size());
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), buf), GST_FLOW_OK);
  }
  // What rtpsession sends upstream for each packet a NACK names.
  void request(uint16_t seq) {
    GstStructure* s = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint(seq), "ssrc",
                                        G_TYPE_UINT, kSsrc, nullptr);
    gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(sink_, "sink"));
    gst_pad_push_event(pad.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }
  // Packets out until none came for `quiet` (the first may take a second on
  // a loaded machine): {fresh media, copies}. A copy, RTX or the original sent
  // again, carries the time it left as its absolute send time.
  std::pair<int, int> drain(GstClockTime quiet = 300 * GST_MSECOND) {
    int media = 0, copies = 0;
    GstClockTime wait = GST_SECOND;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), wait)) {
      wait = quiet;
      uint8_t head[20] = {};
      gst_buffer_extract(gst_sample_get_buffer(sample), 0, head, sizeof head);
      const bool rtx = (head[1] & 0x7f) == kRtxPt;
      const bool restamped = (head[17] | head[18] | head[19]) != 0;
      if (rtx || restamped) {
        ++copies;
        if (!rtx) copied_seqs_.push_back(static_cast<uint16_t>(head[2] << 8 | head[3]));
      } else {
        ++media;
      }
      gst_sample_unref(sample);
    }
    return {media, copies};
  }
  // Sequence numbers of the originals sent again, in order.
  std::vector<uint16_t> take_copied() { return std::exchange(copied_seqs_, {}); }

 private:
  std::shared_ptr<OriginalResend> originals_;
  std::vector<uint16_t> copied_seqs_;
  gst::ObjectPtr<GstElement> pipeline_;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  gulong handler_ = 0;
};

// The meter as the peer sets it up: in adaptive mode with the repeat filter
// (round trip `rtt_us`), the copies on a lossy link and the budget.
RetransmissionMeter meter_for(bool adaptive, bool twice, int64_t target_bps, int64_t rtt_us) {
  RetransmissionMeter meter{.video_ssrc = kSsrc, .audio_ssrc = 0x2222};
  if (adaptive) {
    meter.repeats = std::make_shared<RepeatRequests>();
    meter.rtt_us = std::make_shared<std::atomic<int64_t>>(rtt_us);
    meter.twice = std::make_shared<std::atomic<bool>>(twice);
    meter.budget = std::make_shared<RetransmissionBudget>();
    meter.target_bps = std::make_shared<std::atomic<int64_t>>(target_bps);
  }
  return meter;
}

TEST(RetransmissionCopies, ARequestGetsOneCopyOrTwoAndARepeatWithinARoundTripNone) {
  struct Case {
    const char* what;
    bool adaptive;  // the repeat filter is on
    bool twice;
    int64_t target_bps;
    std::vector<uint16_t> requests;  // back to back
    int copies;
  } const cases[] = {
      {"fixed rate: every request answered", false, false, 0, {11, 11}, 2},
      {"adaptive: a repeat within the round trip dropped", true, false, 8'000'000, {11, 11}, 1},
      {"adaptive, lossy link: two copies, the repeat still dropped", true, true, 8'000'000, {11, 11}, 2},
      {"adaptive, a budget of one packet: the second packet dropped", true, false, 1000, {11, 12}, 1},
      {"adaptive, lossy link with room: no budget", true, true, 1000, {11, 12}, 4},
  };
  for (const bool rtx : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (rtx ? ", RTX" : ", no RTX: the original again"));
      RetransmissionMeter meter = meter_for(c.adaptive, c.twice, c.target_bps, 200'000);
      const auto bytes = meter.bytes;
      RtxPath path(meter, rtx);
      for (uint16_t seq = 10; seq < 13; ++seq) path.send(seq);
      EXPECT_EQ(path.drain(), std::make_pair(3, 0));
      for (uint16_t seq : c.requests) path.request(seq);
      EXPECT_EQ(path.drain(), std::make_pair(0, c.copies));
      // An RTX copy carries the original sequence number in 2 bytes more.
      EXPECT_EQ(bytes->load(), static_cast<uint64_t>(c.copies) * (rtx ? 112 + 2 : 112)) << "each copy is charged";
      if (!rtx) {
        const auto copied = path.take_copied();
        ASSERT_EQ(copied.size(), static_cast<size_t>(c.copies));
        for (uint16_t seq : copied) EXPECT_TRUE(seq == c.requests[0] || seq == c.requests[1]) << seq;
      }
    }
  }
}

// A request the budget dropped leaves the packet unanswered: once the bucket
// has refilled, the receiver's next request for it is answered, even within
// the round trip (it was stamped as sent before, and the repeat dropped).
TEST(RetransmissionCopies, ARequestTheBudgetDroppedIsAnsweredWhenAskedAgainAfterTheRefill) {
  for (const bool rtx : {true, false}) {
    SCOPED_TRACE(rtx ? "RTX" : "no RTX");
    // 200 kbit/s: a bucket of one packet, refilled in 0.2 s; a round trip of
    // 10 s. All within the second the packets are kept without RTX.
    RtxPath path(meter_for(true, false, 200'000, 10'000'000), rtx);
    const GstClockTime quiet = 100 * GST_MSECOND;
    for (uint16_t seq = 10; seq < 13; ++seq) path.send(seq);
    EXPECT_EQ(path.drain(quiet), std::make_pair(3, 0));
    path.request(11);
    path.request(12);
    EXPECT_EQ(path.drain(quiet), std::make_pair(0, 1)) << "the budget holds one";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    path.request(12);
    EXPECT_EQ(path.drain(quiet), std::make_pair(0, 1)) << "asked again after the refill";
  }
}

}  // namespace
}  // namespace trellicast
