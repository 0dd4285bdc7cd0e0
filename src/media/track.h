#pragma once
// What the media pump needs of the WebRTC stack: tracks that take complete
// RTP packets, and the video sender's incoming keyframe requests.

#include <cstdint>
#include <span>
#include <stop_token>
#include <vector>

#include "common/error.h"

namespace trellicast {

// A local track fed with complete RTP packets. The packet arrives with payload
// type 0 and SSRC 0; the track stamps the negotiated payload type and its own
// SSRC before the stack sends it.
class RtpTrack {
 public:
  virtual ~RtpTrack() = default;
  virtual Status write_rtp(std::span<const uint8_t> packet) = 0;
};

enum class KeyframeRequestKind { Pli, Fir };

// The video sender's RTCP side, as far as the engine reads it.
class RtcpFeedbackSource {
 public:
  virtual ~RtcpFeedbackSource() = default;
  // Blocks for the next batch of keyframe requests (in arrival order). Fails
  // once the sender or the connection has been closed, or `stop` is requested.
  virtual Result<std::vector<KeyframeRequestKind>> read_rtcp(std::stop_token stop) = 0;
};

}  // namespace trellicast
