#include "webrtc/tracks.h"

#include <fmt/format.h>
#include <gst/video/video-event.h>

#include <atomic>
#include <cstring>
#include <random>

namespace trellicast {
namespace {

// The one-byte extension blocks we write: the transport-wide number's 2
// bytes, which rtpsession fills in, where the answer accepted it, then on
// video the 3-byte absolute send time; padded to whole words.
struct ExtensionBlock {
  uint8_t bytes[12];
  size_t size;
  size_t abs_send_time_at;  // its 3 bytes within the block; 0 on audio
};
constexpr ExtensionBlock kVideoWithTwcc = {
    {0xBE, 0xDE, 0x00, 0x02, uint8_t(kTwccExtId << 4 | 1), 0, 0, uint8_t(kAbsSendTimeExtId << 4 | 2), 0, 0, 0, 0},
    12,
    8};
constexpr ExtensionBlock kVideoPlain = {{0xBE, 0xDE, 0x00, 0x01, uint8_t(kAbsSendTimeExtId << 4 | 2), 0, 0, 0}, 8, 5};
constexpr ExtensionBlock kAudioWithTwcc = {{0xBE, 0xDE, 0x00, 0x01, uint8_t(kTwccExtId << 4 | 1), 0, 0, 0}, 8, 0};

const ExtensionBlock* extension_block(TrackKind kind, bool transport_cc) {
  if (kind == TrackKind::Video) return transport_cc ? &kVideoWithTwcc : &kVideoPlain;
  return transport_cc ? &kAudioWithTwcc : nullptr;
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

}  // namespace

uint32_t abs_send_time(int64_t monotonic_us) {
  const uint64_t us = static_cast<uint64_t>(monotonic_us);
  const uint64_t seconds = us / 1'000'000;
  const uint64_t fraction = ((us % 1'000'000) << 18) / 1'000'000;
  return static_cast<uint32_t>((seconds & 0x3f) << 18 | fraction);
}

uint32_t random_ssrc() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  uint32_t v = 0;
  while (v == 0) v = static_cast<uint32_t>(rng());
  return v;
}

Status AppsrcTrack::write_rtp(std::span<const uint8_t> packet) {
  if (closed_.load(std::memory_order_acquire))
    return Error(fmt::format("{} track is closed", kind_name(kind_)));
  const int pt = pt_.load(std::memory_order_acquire);
  if (pt < 0) return Error(fmt::format("{} track is not negotiated yet", kind_name(kind_)));
  if (packet.size() < 12 || (packet[0] >> 6) != 2) {
    return Error(fmt::format("not an RTP packet ({} bytes)", packet.size()));
  }
  // The packets come without CSRCs or extensions; anything else passes as is.
  const bool plain = (packet[0] & 0x1f) == 0;
  const ExtensionBlock* ext = plain ? extension_block(kind_, transport_cc_.load(std::memory_order_relaxed)) : nullptr;
  const size_t room = ext != nullptr ? ext->size : 0;
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, packet.size() + room, nullptr);
  GstMapInfo map;
  if (buf == nullptr || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
    if (buf != nullptr) gst_buffer_unref(buf);
    return Error(fmt::format("{} track: out of buffer memory", kind_name(kind_)));
  }
  std::memcpy(map.data, packet.data(), 12);
  if (ext != nullptr) {
    // rtpsession fills in the transport-wide number (and keeps a record of the
    // packet) only where there is room for it; without the room no feedback
    // ever comes back.
    map.data[0] |= 0x10;
    std::memcpy(map.data + 12, ext->bytes, room);
    if (ext->abs_send_time_at != 0) {
      // The pump hands packets over as it sends them (paced), so now is the send time.
      const uint32_t t = abs_send_time(g_get_monotonic_time());
      uint8_t* at = map.data + 12 + ext->abs_send_time_at;
      at[0] = static_cast<uint8_t>(t >> 16);
      at[1] = static_cast<uint8_t>(t >> 8);
      at[2] = static_cast<uint8_t>(t);
    }
  }
  std::memcpy(map.data + 12 + room, packet.data() + 12, packet.size() - 12);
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

namespace {

struct FirstRtcp {
  std::shared_ptr<KeyframeFeedback> feedback;
  std::atomic<bool> seen{false};
};

void on_first_peer_rtcp(GstElement*, guint, guint, gpointer data) {
  auto& first = **static_cast<std::shared_ptr<FirstRtcp>*>(data);
  if (!first.seen.exchange(true)) first.feedback->push(KeyframeRequestKind::Pli);
}

void destroy_first_rtcp(gpointer data, GClosure*) {
  gst::destroy_user_data<std::shared_ptr<FirstRtcp>>(data);
}

}  // namespace

gulong watch_first_peer_rtcp(GstElement* rtpbin, std::shared_ptr<KeyframeFeedback> feedback) {
  auto first = std::make_shared<FirstRtcp>();
  first->feedback = std::move(feedback);
  return g_signal_connect_data(rtpbin, "on-ssrc-active", G_CALLBACK(on_first_peer_rtcp),
                               gst::to_user_data(std::move(first)), destroy_first_rtcp, GConnectFlags(0));
}

gulong watch_keyframe_requests(GstPad* video_src_pad, std::shared_ptr<KeyframeFeedback> feedback) {
  return gst_pad_add_probe(video_src_pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_upstream_event,
                           gst::to_user_data(std::move(feedback)),
                           gst::destroy_user_data<std::shared_ptr<KeyframeFeedback>>);
}

}  // namespace trellicast
