#pragma once
// The capture's H.264 encoder: owns the encoder session, recreates it for a new frame
// size, forces keyframes and hands every access unit in Annex B form to the video callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "i420.h"
#include "native_log.h"
#include "tc_capture.h"
#include "video_encoder.h"

namespace trellicast::native {

using EncoderFactory = std::function<std::unique_ptr<VideoEncoder>(const EncoderSettings&, std::string*)>;

class H264Encoder {
 public:
  H264Encoder(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_bps, tc_video_cb output_cb,
              NativeLog log, EncoderFactory factory = open_x264_encoder);

  // Encodes one frame taken at `timestamp_ns`; a new frame size opens a new session,
  // whose first frame is a keyframe. `repeat`: the same picture as the frame before.
  // Delivers the access unit before returning.
  void encode(const I420Frame& frame, uint64_t timestamp_ns, bool force_keyframe, bool repeat = false);
  // Ends the session (stop and destroy).
  void teardown();

  // Any thread. The average rate, and how many pictures a second the capture encodes (at
  // most the created rate); taken by the next encode, in the running session: the change
  // makes no new session and no keyframe.
  void set_bitrate(uint32_t bitrate_bps);
  void set_frame_rate(int32_t frame_rate);

  uint32_t bitrate_bps() const { return bitrate_bps_.load(std::memory_order_relaxed); }
  bool has_session();

 private:
  bool setup();  // with lock_ held
  void apply_rate();  // with lock_ held

  std::mutex lock_;
  std::unique_ptr<VideoEncoder> session_;
  int32_t width_;
  int32_t height_;
  int32_t fps_;
  std::atomic<uint32_t> bitrate_bps_;
  std::atomic<int32_t> frame_rate_;
  // Set after either value changed; the encoding thread takes it between pictures.
  std::atomic<bool> rate_changed_{false};
  int64_t frame_index_ = 0;
  tc_video_cb output_cb_;
  NativeLog log_;
  EncoderFactory factory_;
  std::vector<uint8_t> out_buf_;
};

// max(kbps * 1000, 100000) as a 32-bit product.
inline uint32_t encoder_bitrate_bps(uint32_t bitrate_kbps) {
  uint32_t bps = bitrate_kbps * 1000u;
  return bps > 100000u ? bps : 100000u;
}

}  // namespace trellicast::native
