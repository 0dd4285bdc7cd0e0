#include "webrtc/retransmission_meter.h"

#include <cstring>

#include "common/log.h"
#include "webrtc/sdp.h"
#include "webrtc/tracks.h"

namespace trellicast {
namespace {

constexpr size_t kRtpHeaderBytes = 12;

// The retransmission's size, 0 for media passing through.
uint64_t count(GstBuffer* buf, const RetransmissionMeter& meter) {
  uint8_t header[kRtpHeaderBytes];
  // Copies at most 12 bytes, even when the header spans several memory blocks; a shorter packet
  // yields a smaller length and counts as 0.
  const size_t got = gst_buffer_extract(buf, 0, header, sizeof header);
  const uint64_t n = retransmission_bytes(header, got, gst_buffer_get_size(buf), meter);
  if (n != 0) meter.bytes->fetch_add(n, std::memory_order_relaxed);
  return n;
}

// A receiver's delay-based estimate (aiortc's REMB) reads the absolute send
// time: the original's, a round trip or more old, looks like a queue building.
void restamp(GstBuffer* buf) {
  GstMapInfo map;
  // Mapping for writing needs a writable buffer, which the caller ensures. If it fails, the packet
  // leaves with its old stamp.
  if (!gst_buffer_map(buf, &map, GST_MAP_READWRITE)) return;
  rewrite_extension24(map.data, map.size, kAbsSendTimeExtId, abs_send_time(g_get_monotonic_time()));
  gst_buffer_unmap(buf, &map);
}

GstPadProbeReturn on_rtx_output(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& meter = *static_cast<RetransmissionMeter*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (count(GST_PAD_PROBE_INFO_BUFFER(info), meter) != 0) {
      // This consumes our reference and may return a copy, so the result must go back into the
      // probe info: the pad would otherwise push on a buffer that may be gone.
      GstBuffer* own = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
      GST_PAD_PROBE_INFO_DATA(info) = own;
      restamp(own);
    }
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) count(gst_buffer_list_get(list, i), meter);
  }
  return GST_PAD_PROBE_OK;
}

// rtpsession asks rtprtxsend for each packet a NACK names with this upstream event.
GstPadProbeReturn on_rtx_request(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto& meter = *static_cast<RetransmissionMeter*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  guint seq = 0;
  guint ssrc = 0;
  if (s == nullptr || !gst_structure_has_name(s, "GstRTPRetransmissionRequest") ||
      !gst_structure_get_uint(s, "seqnum", &seq) || !gst_structure_get_uint(s, "ssrc", &ssrc)) {
    return GST_PAD_PROBE_OK;
  }
  const bool originals = meter.originals && meter.originals->active() && ssrc == meter.video_ssrc;
  // Fixed rate with RTX: rtprtxsend answers every request itself.
  if (!originals && !meter.repeats) return GST_PAD_PROBE_OK;
  // The second copy's request, sent from below on this thread, passes as it is.
  thread_local bool sending_copy = false;
  if (sending_copy) return GST_PAD_PROBE_OK;
  const int64_t rtt = meter.rtt_us ? meter.rtt_us->load(std::memory_order_relaxed) : 0;
  const int64_t now = g_get_monotonic_time();
  if (meter.repeats && meter.repeats->repeated(ssrc, static_cast<uint16_t>(seq), now, rtt)) return GST_PAD_PROBE_DROP;
  // Loss the link has of its own, with room to spare: two copies, no budget.
  const bool room = meter.twice && meter.twice->load(std::memory_order_relaxed);
  const int64_t target = meter.target_bps ? meter.target_bps->load(std::memory_order_relaxed) : 0;
  if (!room && meter.budget && !meter.budget->admit(now, target)) return GST_PAD_PROBE_DROP;
  if (originals) {
    bool sent = false;
    for (int copy = 0; copy < (room ? 2 : 1); ++copy) {
      if (const size_t n = meter.originals->resend(static_cast<uint16_t>(seq)); n != 0) {
        meter.bytes->fetch_add(n, std::memory_order_relaxed);
        sent = true;
      }
    }
    if (sent && meter.repeats) meter.repeats->sent(ssrc, static_cast<uint16_t>(seq), now);
    return GST_PAD_PROBE_DROP;  // rtprtxsend keeps nothing to answer it with
  }
  meter.repeats->sent(ssrc, static_cast<uint16_t>(seq), now);
  if (room) {
    sending_copy = true;
    gst_pad_send_event(pad, gst_event_ref(event));
    sending_copy = false;
  }
  return GST_PAD_PROBE_OK;
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || std::strcmp(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtprtxsend") != 0)
    return;
  guint packets = 0;
  guint ms = 0;
  g_object_get(element, "max-size-packets", &packets, "max-size-time", &ms, nullptr);
  g_object_set(element, "max-size-packets", kRetransmissionHistoryPackets, "max-size-time", kRetransmissionHistoryMs,
               nullptr);
  log::get(log::kWebrtc)->debug("[Trellicast] retransmission history {} ms, {} packets at most (was {} ms, {} packets)",
                                kRetransmissionHistoryMs, kRetransmissionHistoryPackets, ms, packets);
  gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(element, "src"));
  if (!src) return;
  const auto& meter = *static_cast<RetransmissionMeter*>(data);
  gst_pad_add_probe(src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    on_rtx_output, gst::to_user_data(meter), gst::destroy_user_data<RetransmissionMeter>);
  gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, on_rtx_request, gst::to_user_data(meter),
                    gst::destroy_user_data<RetransmissionMeter>);
}

void destroy_meter(gpointer data, GClosure*) {
  gst::destroy_user_data<RetransmissionMeter>(data);
}

}  // namespace

uint64_t retransmission_bytes(const uint8_t* header, size_t header_len, size_t packet_size,
                              const RetransmissionMeter& meter) {
  // The top two bits are the RTP version. The SSRC below sits in bytes 8 to 11, most significant
  // first.
  if (header_len < kRtpHeaderBytes || (header[0] >> 6) != 2) return 0;
  const uint32_t ssrc = static_cast<uint32_t>(header[8]) << 24 | static_cast<uint32_t>(header[9]) << 16 |
                        static_cast<uint32_t>(header[10]) << 8 | header[11];
  return ssrc == meter.video_ssrc || ssrc == meter.audio_ssrc ? 0 : packet_size;
}

// Overwrites the value in place, so the packet keeps its size and nothing behind it moves. The
// walk checks each element against the end of the extension block before touching it.
bool rewrite_extension24(uint8_t* packet, size_t len, int id, uint32_t value) {
  if (len < kRtpHeaderBytes || (packet[0] >> 6) != 2 || (packet[0] & 0x10) == 0) return false;
  size_t at = kRtpHeaderBytes + 4 * static_cast<size_t>(packet[0] & 0x0f);
  if (len < at + 4 || packet[at] != 0xBE || packet[at + 1] != 0xDE) return false;
  // The length field counts 32-bit words after the 4-byte extension header: with no CSRCs and a
  // length of 2, the block starts at 12 and ends at 24.
  const size_t end = at + 4 + 4 * (static_cast<size_t>(packet[at + 2]) << 8 | packet[at + 3]);
  if (end > len) return false;
  at += 4;
  while (at < end) {
    const int element_id = packet[at] >> 4;
    if (element_id == 0) {  // padding
      ++at;
      continue;
    }
    // ID 15 is reserved in the one-byte format and ends the parsing.
    if (element_id == 15) return false;
    // The low four bits hold the length minus one: 0x32 is element 3 with 3 bytes.
    const size_t size = (packet[at] & 0x0f) + 1u;
    if (at + 1 + size > end) return false;
    if (element_id == id) {
      if (size != 3) return false;
      packet[at + 1] = static_cast<uint8_t>(value >> 16);
      packet[at + 2] = static_cast<uint8_t>(value >> 8);
      packet[at + 3] = static_cast<uint8_t>(value);
      return true;
    }
    at += 1 + size;
  }
  return false;
}

// Disconnecting the returned handler frees the watch's meter copy; probes already attached keep
// theirs and go on working.
gulong watch_retransmissions(GstElement* pipeline, RetransmissionMeter meter) {
  return g_signal_connect_data(pipeline, "deep-element-added", G_CALLBACK(on_element_added),
                               gst::to_user_data(std::move(meter)), destroy_meter, GConnectFlags(0));
}

}  // namespace trellicast
