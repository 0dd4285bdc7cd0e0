#include "h264_encoder.h"

#include <utility>

namespace trellicast::native {

H264Encoder::H264Encoder(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_bps,
                         tc_video_cb output_cb, NativeLog log, EncoderFactory factory)
    : width_(width),
      height_(height),
      fps_(fps),
      bitrate_bps_(bitrate_bps),
      output_cb_(output_cb),
      log_(log),
      factory_(std::move(factory)) {}

bool H264Encoder::setup() {
  session_.reset();
  std::string error;
  session_ = factory_(EncoderSettings{width_, height_, fps_, bitrate_bps_}, &error);
  if (!session_) {
    log_.line("encoder session create failed: %s", error.c_str());
    return false;
  }
  log_.line("encoder session ready");
  return true;
}

void H264Encoder::encode(const I420Frame& frame, uint64_t timestamp_ns, bool force_keyframe, bool repeat) {
  std::lock_guard guard(lock_);
  if (!session_ || frame.width() != width_ || frame.height() != height_) {
    width_ = frame.width();
    height_ = frame.height();
    frame_index_ = 0;
    if (!setup()) return;  // dropped; the next tick tries again
  }
  bool force = force_keyframe || frame_index_ == 0;
  int64_t pts = frame_index_++;
  VideoEncoder::Result r = session_->encode(frame, pts, force, repeat && !force, out_buf_);
  if (!r.ok) {
    log_.line("encoder encode frame status=%d", r.status);
    return;
  }
  if (out_buf_.empty() || output_cb_ == nullptr) return;
  output_cb_(out_buf_.data(), out_buf_.size(), r.keyframe, static_cast<uint32_t>(width_),
             static_cast<uint32_t>(height_), timestamp_ns, log_.user);
}

void H264Encoder::teardown() {
  std::lock_guard guard(lock_);
  session_.reset();
}

bool H264Encoder::has_session() {
  std::lock_guard guard(lock_);
  return session_ != nullptr;
}

}  // namespace trellicast::native
