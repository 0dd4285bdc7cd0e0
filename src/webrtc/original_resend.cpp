/*
 * Keeps a copy of each RTP packet leaving the video source and pushes one back into that source on
 * request. A pad probe on the source pad fills a ring as buffers pass; resend looks a sequence
 * number up there and builds a new buffer from it. The ring is shared between the probe and the
 * object. start must succeed before resend does anything, and a resent packet passes the probe
 * again like any other.
 */
#include "webrtc/original_resend.h"

#include <gst/app/gstappsrc.h>

#include <cstring>

#include "common/log.h"
#include "webrtc/retransmission_meter.h"
#include "webrtc/sdp.h"
#include "webrtc/tracks.h"

namespace trellicast {
namespace {

void record(SentPacketRing& ring, GstBuffer* buf, int64_t now_us) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  ring.record(std::span<const uint8_t>(map.data, map.size), GST_BUFFER_PTS(buf), GST_BUFFER_DTS(buf), now_us);
  gst_buffer_unmap(buf, &map);
}

// Only observes: returning OK lets the data go on unchanged. The probe holds its own shared_ptr to
// the ring through the user data. The type is a set of flags, hence the bit tests, and all packets
// of a list share one time.
GstPadProbeReturn on_sent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& ring = **static_cast<std::shared_ptr<SentPacketRing>*>(data);
  const int64_t now = g_get_monotonic_time();
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    record(ring, GST_PAD_PROBE_INFO_BUFFER(info), now);
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) record(ring, gst_buffer_list_get(list, i), now);
  }
  return GST_PAD_PROBE_OK;
}

// Twice the ring: any packet it still has is inside the window.
constexpr guint kReplayWindowPackets = 2 * SentPacketRing::kSlots;
static_assert(kReplayWindowPackets <= 32768, "srtpenc's largest window");

// Answers how many SRTP encoders now allow a sequence number again.
int allow_repeated_protection(GstElement* pipeline) {
  int count = 0;
  gst::IteratorPtr it(gst_bin_iterate_recurse(GST_BIN(pipeline)));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    // Matches on the factory name, since an element's own name can differ per instance.
    if (factory != nullptr && std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "srtpenc") == 0) {
      g_object_set(element, "allow-repeat-tx", TRUE, "replay-window-size", kReplayWindowPackets, nullptr);
      ++count;
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  return count;
}

}  // namespace

void OriginalResend::start(GstElement* appsrc, GstElement* pipeline) {
  if (active()) return;
  // webrtcbin makes its SRTP encoder with the transport, before the answer.
  const int encoders = allow_repeated_protection(pipeline);
  ring_ = std::make_shared<SentPacketRing>();
  appsrc_ = gst::ref(appsrc);
  pad_.reset(gst_element_get_static_pad(appsrc, "src"));
  // Without the pad active_ stays false, so resend keeps returning 0.
  if (!pad_) return;
  probe_ = gst_pad_add_probe(pad_.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                             on_sent, gst::to_user_data(ring_), gst::destroy_user_data<std::shared_ptr<SentPacketRing>>);
  // Set last: the release store pairs with the acquire load in active(), so a thread that sees
  // true also sees ring_ and appsrc_ filled in.
  active_.store(true, std::memory_order_release);
  log::get(log::kWebrtc)
      ->info("[Trellicast] the answer has no RTX: NACKs are answered with the original packets "
             "(the last {} ms, {} packets at most; {} SRTP encoder(s) allow a repeated sequence number)",
             SentPacketRing::kMaxAgeUs / 1000, SentPacketRing::kSlots, encoders);
}

size_t OriginalResend::resend(uint16_t seq) {
  if (!active()) return 0;
  // The size is known only after the lookup, so this allocates the largest packet and trims it
  // below, once unmapped.
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, SentPacketRing::kMaxPacketBytes, nullptr);
  if (buf == nullptr) return 0;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buf);
    return 0;
  }
  const auto found = ring_->copy(seq, g_get_monotonic_time(), std::span<uint8_t>(map.data, map.size));
  if (found) rewrite_extension24(map.data, found->size, kAbsSendTimeExtId, abs_send_time(g_get_monotonic_time()));
  gst_buffer_unmap(buf, &map);
  if (!found) {
    gst_buffer_unref(buf);
    return 0;
  }
  gst_buffer_set_size(buf, static_cast<gssize>(found->size));
  // The original's times, as rtprtxsend gives its copies: the sender
  // reports' clock mapping stays whole, and the delay estimate leaves the
  // copy out as sent out of order.
  GST_BUFFER_PTS(buf) = found->pts;
  GST_BUFFER_DTS(buf) = found->dts;
  // The push takes the reference even when it fails, so unref here would be one too many.
  if (gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buf) != GST_FLOW_OK) return 0;  // takes buf
  return found->size;
}

void OriginalResend::stop() {
  // Cleared first, so later resend calls return 0 before appsrc_ goes. Without a prior start,
  // probe_ is 0 and the rest does nothing.
  active_.store(false, std::memory_order_release);
  if (probe_ != 0) gst_pad_remove_probe(pad_.get(), probe_);
  probe_ = 0;
  pad_.reset();
  appsrc_.reset();
}

}  // namespace trellicast
