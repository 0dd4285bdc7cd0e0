/*
 * Encodes captured pictures one at a time through a session made by the factory and passes each
 * non-empty result to the video callback. Encoding, teardown and the session test share one mutex,
 * while the rate setters only store atomics and raise a flag that the next encode() consumes. A
 * missing session or a new frame size opens a session and restarts the frame count, and a count of
 * zero forces a keyframe.
 */
#include "h264_encoder.h"

#include <utility>

namespace trellicast::native {

H264Encoder::H264Encoder(int32_t width, int32_t height, int32_t fps, uint32_t bitrate_bps,
                         tc_video_cb output_cb, NativeLog log, EncoderFactory factory)
    : width_(width),
      height_(height),
      fps_(fps),
      bitrate_bps_(bitrate_bps),
      frame_rate_(fps),
      output_cb_(output_cb),
      log_(log),
      factory_(std::move(factory)) {}

bool H264Encoder::setup() {
  // The old session goes first, so a failing factory leaves session_ null and the next encode()
  // tries again.
  session_.reset();
  std::string error;
  session_ = factory_(EncoderSettings{width_, height_, fps_, bitrate_bps(), frame_rate_.load()}, &error);
  if (!session_) {
    log_.line("encoder session create failed: %s", error.c_str());
    return false;
  }
  log_.line("encoder session ready");
  return true;
}

void H264Encoder::set_bitrate(uint32_t bitrate_bps) {
  bitrate_bps_.store(bitrate_bps, std::memory_order_relaxed);
  // Release pairs with the acquire exchange in encode(): whoever sees the flag also sees the rate
  // stored before it.
  rate_changed_.store(true, std::memory_order_release);
}

void H264Encoder::set_frame_rate(int32_t frame_rate) {
  frame_rate_.store(frame_rate, std::memory_order_relaxed);
  rate_changed_.store(true, std::memory_order_release);
}

void H264Encoder::apply_rate() {
  const uint32_t bps = bitrate_bps();
  const int32_t frame_rate = frame_rate_.load(std::memory_order_relaxed);
  if (!session_->set_rate(bps, frame_rate))
    log_.line("encoder rate change to %u bit/s at %d fps refused", bps, frame_rate);
}

void H264Encoder::encode(const I420Frame& frame, uint64_t timestamp_ns, bool force_keyframe, bool repeat) {
  std::lock_guard guard(lock_);
  // A new session opens with the current rate; a running one takes a change here, between pictures.
  const bool rate_changed = rate_changed_.exchange(false, std::memory_order_acquire);
  if (!session_ || frame.width() != width_ || frame.height() != height_) {
    width_ = frame.width();
    height_ = frame.height();
    frame_index_ = 0;
    if (!setup()) return;  // dropped; the next tick tries again
  } else if (rate_changed) {
    apply_rate();
  }
  bool force = force_keyframe || frame_index_ == 0;
  int64_t pts = frame_index_++;
  // pts counts pictures, not time, and a forced keyframe is not passed on as a repeat.
  VideoEncoder::Result r = session_->encode(frame, pts, force, repeat && !force, out_buf_);
  if (!r.ok) {
    log_.line("encoder encode frame status=%d", r.status);
    return;
  }
  if (out_buf_.empty() || output_cb_ == nullptr) return;
  // Runs with lock_ held, so the callback must not call encode(), teardown() or has_session() on
  // this encoder.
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
