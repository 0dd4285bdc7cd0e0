#pragma once
// Counts the bytes webrtcbin sends as retransmissions, so the pacer can
// charge them to the same budget as fresh video. Retransmissions are made
// inside webrtcbin (rtprtxsend); a probe on that element's output counts the
// packets that carry neither of our media SSRCs, which are the RTX stream's.
// The same probe gives each retransmission the time it really leaves as its
// absolute send time (rtprtxsend copies the original's), and the element a
// history long enough for a lossy round trip.
//
// webrtcbin puts an rtprtxsend in place whenever NACK is on, also when the
// answer has no RTX; it then keeps nothing and swallows every request. The
// probe on its requests answers them with the original packets instead
// (webrtc/original_resend.h), under the same repeat filter and budget, and
// charges them to the same count.

#include <atomic>
#include <cstdint>
#include <memory>

#include "webrtc/gst_util.h"
#include "webrtc/original_resend.h"
#include "webrtc/repeat_requests.h"
#include "webrtc/retransmission_budget.h"

namespace trellicast {

struct RetransmissionMeter {
  std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
  // With these (adaptive mode), a request repeated within a round trip is
  // dropped before rtprtxsend sees it; `rtt_us` 0 until one is measured.
  std::shared_ptr<RepeatRequests> repeats;
  std::shared_ptr<const std::atomic<int64_t>> rtt_us;
  // While set, each admitted request is handed to rtprtxsend twice: two copies.
  std::shared_ptr<const std::atomic<bool>> twice;
  // With these, requests past the budget's share of the target are dropped
  // while `twice` is not set.
  std::shared_ptr<RetransmissionBudget> budget;
  std::shared_ptr<const std::atomic<int64_t>> target_bps;
  // Once active (an answer without RTX), requests for the video SSRC are
  // answered with the original packets.
  std::shared_ptr<OriginalResend> originals;
};

// Watches `pipeline` for the rtprtxsend element webrtcbin creates at
// negotiation and adds the counting probe to it. Answers the handler id.
gulong watch_retransmissions(GstElement* pipeline, RetransmissionMeter meter);

// The RTP packet's size when its SSRC is not one of the media SSRCs, else 0.
uint64_t retransmission_bytes(const uint8_t* header, size_t header_len, size_t packet_size,
                              const RetransmissionMeter& meter);

// Writes `value` into the packet's one-byte header extension `id` when it is
// there with 3 bytes; false when it is not (or the packet is malformed).
bool rewrite_extension24(uint8_t* packet, size_t len, int id, uint32_t value);

// How far back rtprtxsend keeps packets to answer NACKs: a request and a
// repeat or two over a slow round trip (its own default is 100 packets,
// about 0.1 s at 8 Mbit/s).
inline constexpr guint kRetransmissionHistoryMs = 1000;
inline constexpr guint kRetransmissionHistoryPackets = 4096;

}  // namespace trellicast
