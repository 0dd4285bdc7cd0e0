// The NACK path through a real rtprtxsend: how many copies of a packet leave
// for a request, with the repeat filter and the copies the meter adds.

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "webrtc/gst_util.h"
#include "webrtc/repeat_requests.h"
#include "webrtc/retransmission_meter.h"

namespace trellicast {
namespace {

// Pushes three RTP packets through a small pipeline, asks for some of them again from the
// receiving end and counts what comes out by payload type. The order matters: the media must be
// sent and drained before the first request, so that the second count holds retransmissions alone.
// The meter under test carries the filter, the budget and the byte counter, and the test keeps
// pointers into it to read the counter afterwards.
constexpr guint kSsrc = 0x1111;
constexpr guint kRtxPt = 97;

// appsrc -> rtprtxsend -> appsink, with the meter watching the pipeline.
class RtxPath {
 public:
  explicit RtxPath(RetransmissionMeter meter) {
    gst::ensure_init();
    pipeline_.reset(static_cast<GstElement*>(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    // Installed while the pipeline is still empty, so the watch is in place before rtprtxsend is
    // added.
    handler_ = watch_retransmissions(pipeline_.get(), std::move(meter));
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* rtx = gst_element_factory_make("rtprtxsend", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    EXPECT_TRUE(src && rtx && sink) << "appsrc, rtprtxsend, appsink (gstreamer1.0-plugins-good/base)";
    gst_bin_add_many(GST_BIN(pipeline_.get()), src, rtx, sink, nullptr);
    EXPECT_TRUE(gst_element_link_many(src, rtx, sink, nullptr));
    // 4369 is kSsrc (0x1111) in decimal; SSRC and payload type 96 must agree with the bytes send()
    // writes.
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96,ssrc=(uint)4369");
    g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, nullptr);
    gst_caps_unref(caps);
    // Retransmissions of payload type 96 leave as kRtxPt, which is how drain() tells them from
    // media.
    GstStructure* map = gst_structure_new("application/x-rtp-pt-map", "96", G_TYPE_UINT, kRtxPt, nullptr);
    g_object_set(rtx, "payload-type-map", map, nullptr);
    gst_structure_free(map);
    g_object_set(sink, "sync", FALSE, nullptr);
    src_ = src;
    sink_ = sink;
    EXPECT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  }
  ~RtxPath() {
    // Stops the streaming threads before the handler goes and the pipeline is released.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    g_signal_handler_disconnect(pipeline_.get(), handler_);
  }

  void send(uint16_t seq) {
    // A 12-byte RTP header and 100 zero bytes of payload.
    std::vector<uint8_t> p(112, 0);
    p[0] = 0x80;
    p[1] = 96;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[10] = kSsrc >> 8;
    p[11] = kSsrc & 0xff;
    GstBuffer* buf = gst_buffer_new_memdup(p.data(), p.size());
    ASSERT_EQ(gst_app_src_push_buffer(GST_APP_SRC(src_), buf), GST_FLOW_OK);
  }
  // What rtpsession sends upstream for each packet a NACK names.
  void request(uint16_t seq) {
    GstStructure* s = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT, guint(seq), "ssrc",
                                        G_TYPE_UINT, kSsrc, nullptr);
    gst::ObjectPtr<GstPad> pad(gst_element_get_static_pad(sink_, "sink"));
    // An event pushed from a sink pad travels upstream, so it reaches rtprtxsend as a request from
    // the network would.
    gst_pad_push_event(pad.get(), gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
  }
  // Packets out until none came for 300 ms (the first may take a second on a
  // loaded machine): {media, retransmissions}.
  std::pair<int, int> drain() {
    int media = 0, rtx = 0;
    GstClockTime wait = GST_SECOND;
    while (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), wait)) {
      wait = 300 * GST_MSECOND;
      uint8_t head[2] = {0, 0};
      // Two bytes are enough: the payload type is the low seven bits of the second, below the
      // marker bit.
      gst_buffer_extract(gst_sample_get_buffer(sample), 0, head, 2);
      ((head[1] & 0x7f) == kRtxPt ? rtx : media)++;
      gst_sample_unref(sample);
    }
    return {media, rtx};
  }

 private:
  gst::ObjectPtr<GstElement> pipeline_;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  gulong handler_ = 0;
};

TEST(RetransmissionCopies, ARequestGetsOneCopyOrTwoAndARepeatWithinARoundTripNone) {
  struct Case {
    const char* what;
    bool adaptive;  // the repeat filter is on
    bool twice;
    // At 1000 bit/s a quarter is about 31 bytes a second, so after one packet the budget cannot
    // recover within the test.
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RetransmissionMeter meter{.video_ssrc = kSsrc, .audio_ssrc = 0x2222};
    auto twice = std::make_shared<std::atomic<bool>>(c.twice);
    // 200 ms: requests pushed back to back fall well inside it, so the second 11 is a repeat.
    auto rtt = std::make_shared<std::atomic<int64_t>>(200'000);
    auto target = std::make_shared<std::atomic<int64_t>>(c.target_bps);
    if (c.adaptive) {
      meter.repeats = std::make_shared<RepeatRequests>();
      meter.rtt_us = rtt;
      meter.twice = twice;
      meter.budget = std::make_shared<RetransmissionBudget>();
      meter.target_bps = target;
    }
    // The path gets a copy of the meter; this pointer still leads to the counter that copy adds
    // to.
    const auto bytes = meter.bytes;
    RtxPath path(meter);
    for (uint16_t seq = 10; seq < 13; ++seq) path.send(seq);
    EXPECT_EQ(path.drain(), std::make_pair(3, 0));
    for (uint16_t seq : c.requests) path.request(seq);
    EXPECT_EQ(path.drain(), std::make_pair(0, c.copies));
    // A retransmission carries the original sequence number in two extra bytes, so two copies make
    // 228. The three media packets must add nothing.
    EXPECT_EQ(bytes->load(), static_cast<uint64_t>(c.copies) * (112 + 2)) << "each copy is charged";
  }
}

}  // namespace
}  // namespace trellicast
