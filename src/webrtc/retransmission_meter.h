#pragma once
// Counts the bytes webrtcbin sends as retransmissions, so the pacer can
// charge them to the same budget as fresh video. Retransmissions are made
// inside webrtcbin (rtprtxsend); a probe on that element's output counts the
// packets that carry neither of our media SSRCs, which are the RTX stream's.

#include <atomic>
#include <cstdint>
#include <memory>

#include "webrtc/gst_util.h"

namespace trellicast {

struct RetransmissionMeter {
  std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
  uint32_t video_ssrc = 0;
  uint32_t audio_ssrc = 0;
};

// Watches `pipeline` for the rtprtxsend element webrtcbin creates at
// negotiation and adds the counting probe to it. Answers the handler id.
gulong watch_retransmissions(GstElement* pipeline, RetransmissionMeter meter);

// The RTP packet's size when its SSRC is not one of the media SSRCs, else 0.
uint64_t retransmission_bytes(const uint8_t* header, size_t header_len, size_t packet_size,
                              const RetransmissionMeter& meter);

}  // namespace trellicast
