#pragma once
// The seam between the capture and an H.264 encoder implementation (x264 today; a
// hardware encoder such as VA-API can sit behind the same interface).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "i420.h"

namespace trellicast::native {

struct EncoderSettings {
  int32_t width = 0;  // picture size; odd sizes are padded to the coded size by the caller
  int32_t height = 0;
  int32_t fps = 60;               // the encoder's nominal rate: the clock of its time stamps
  uint32_t bitrate_bps = 100000;
  int32_t frame_rate = 0;          // pictures actually encoded per second (<= fps); 0: fps
};

// The most one coded picture may take: about 100 RTP packets. A receiver holds a picture's
// packets until it is whole, and some hold no more than 128 (the local ingest's jitter
// buffer); a larger keyframe after a detailed still picture was never put together, and
// every picture after it was decoded against a reference the receiver lacked.
inline constexpr uint32_t kMaxPictureBits = 960'000;

// One encoder session: Baseline, no reordering, no delay, ABR with a one-second VBV cap
// of 1.2x and a buffer of a quarter second's worth, kMaxPictureBits at most, no keyframe
// interval, BT.709 full range, SPS and PPS ahead of every keyframe.
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  struct Result {
    bool ok = false;        // false: the encoder failed, `status` says how
    bool keyframe = false;  // the access unit is an IDR (with SPS and PPS in front)
    int status = 0;
  };
  // Encodes one picture of the session's size into `annexb`: the access unit's NAL units,
  // each behind a 00 00 00 01 start code. `annexb` is cleared first and only grows, so a
  // steady stream allocates nothing. Empty output means the encoder produced nothing.
  // `repeat`: the picture is the one given last, unchanged, which lets the encoder spend
  // next to nothing on it.
  virtual Result encode(const I420Frame& picture, int64_t pts, bool force_keyframe, bool repeat,
                        std::vector<uint8_t>& annexb) = 0;
  // Changes the average rate (and caps each second at it) for the pictures that follow,
  // `frame_rate` of them a second, in the running session: no new session, no keyframe.
  // False when the encoder refused the change.
  virtual bool set_rate(uint32_t bitrate_bps, int32_t frame_rate) = 0;
};

// The x264 implementation. Returns null and sets `error` when the session cannot be opened.
std::unique_ptr<VideoEncoder> open_x264_encoder(const EncoderSettings& settings, std::string* error);

}  // namespace trellicast::native
