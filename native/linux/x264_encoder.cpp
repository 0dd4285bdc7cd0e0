// x264 behind the encoder seam.
#include <stdint.h>  // x264.h needs the fixed-width types first
#include <x264.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/handle.h"
#include "skip_frames.h"
#include "video_encoder.h"

namespace trellicast::native {
namespace {

constexpr int kNalSei = 6;

// x264's rate control in kbit/s.
struct RateControl {
  int bitrate;
  int vbv_max_bitrate;
  int vbv_buffer_size;
};

// The average rate with at most 1.2x of it in any one-second window. x264 budgets each
// picture at bitrate / fps (its nominal rate); when only `frame_rate` pictures a second are
// encoded, the nominal figures grow by fps / frame_rate so that each picture still gets
// bitrate / frame_rate bits. The buffer bounds every picture, keyframes too: a quarter
// second of the real rate (a larger picture stands in a queue at a bottleneck of that rate
// long enough to overflow it, and it freezes the picture anyway), and no more than a
// receiver can put together.
RateControl rate_control(uint32_t bitrate_bps, int32_t fps, int32_t frame_rate) {
  const uint64_t kbps = bitrate_bps / 1000;
  const uint64_t pictures = frame_rate > 0 && frame_rate < fps ? static_cast<uint64_t>(frame_rate)
                                                               : static_cast<uint64_t>(fps);
  const uint64_t nominal = kbps * static_cast<uint64_t>(fps) / pictures;
  const uint64_t buffer = std::min<uint64_t>(kbps / 4, kMaxPictureBits / 1000);
  return {static_cast<int>(nominal), static_cast<int>(nominal * 12 / 10), static_cast<int>(buffer)};
}

class X264Encoder final : public VideoEncoder {
 public:
  X264Encoder(x264_t* h, int32_t fps, size_t mbs)
      : h_(h), fps_(fps), ask_every_(std::max(1, fps / 2)), constant_(mbs, X264_MBINFO_CONSTANT) {
    x264_nal_t* nals = nullptr;
    int count = 0;
    const x264_nal_t *sps = nullptr, *pps = nullptr;
    if (x264_encoder_headers(h, &nals, &count) >= 0) {
      for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS) sps = &nals[i];
        if (nals[i].i_type == NAL_PPS) pps = &nals[i];
      }
    }
    // Without stand-ins every repeat goes through x264.
    if (sps != nullptr && pps != nullptr && sps->i_payload > 4 && pps->i_payload > 4)
      skips_.configure(sps->p_payload + 4, static_cast<size_t>(sps->i_payload - 4), pps->p_payload + 4,
                       static_cast<size_t>(pps->i_payload - 4));
  }

  Result encode(const I420Frame& picture, int64_t pts, bool force_keyframe, bool repeat,
                std::vector<uint8_t>& annexb) override {
    annexb.clear();
    // A repeat of a picture x264 itself last left as it was: an all-skip frame stands in.
    // x264 is still asked now and then, since its rate control may by now spend bits on
    // sharpening the picture.
    if (repeat && !force_keyframe && settled_ && stand_ins_ < ask_every_) {
      ++stand_ins_;
      if (annexb.capacity() < 64) annexb.reserve(64);
      skips_.append_skip_frame(annexb);
      return {true, false, 0};
    }
    stand_ins_ = 0;
    settled_ = false;

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // x264 copies the planes into its own frame; ours stay owned by the capture.
    in.img.plane[0] = const_cast<uint8_t*>(picture.y());
    in.img.plane[1] = const_cast<uint8_t*>(picture.u());
    in.img.plane[2] = const_cast<uint8_t*>(picture.v());
    in.img.i_stride[0] = picture.stride_y();
    in.img.i_stride[1] = picture.stride_uv();
    in.img.i_stride[2] = picture.stride_uv();
    in.i_pts = pts;
    in.i_type = force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Every macroblock as it was: x264 skips them unless it now means to code them finer.
    if (repeat && !force_keyframe) in.prop.mb_info = constant_.data();

    x264_nal_t* nals = nullptr;
    int count = 0;
    // Read below even when x264 returns no bytes (and fills nothing in).
    x264_picture_t out;
    x264_picture_init(&out);
    int bytes = x264_encoder_encode(h_.get(), &nals, &count, &in, &out);
    if (bytes < 0) return {false, false, bytes};
    if (annexb.capacity() < static_cast<size_t>(bytes) + 64) annexb.reserve(static_cast<size_t>(bytes) + 64);
    for (int i = 0; i < count; ++i) {
      // x264's only SEI here is its version banner; receivers have no use for it.
      if (nals[i].i_type == kNalSei) continue;
      // Without Annex B x264 puts a 4-byte length in front of each unit.
      if (nals[i].i_payload <= 4) continue;
      skips_.append_slice(nals[i].p_payload + 4, static_cast<size_t>(nals[i].i_payload - 4), annexb);
    }
    settled_ = repeat && !annexb.empty() && skips_.last_picture_all_skip();
    return {true, out.b_keyframe != 0, 0};
  }

  bool set_rate(uint32_t bitrate_bps, int32_t frame_rate) override {
    x264_param_t p;
    x264_encoder_parameters(h_.get(), &p);
    const RateControl rc = rate_control(bitrate_bps, fps_, frame_rate);
    p.rc.i_bitrate = rc.bitrate;
    // x264's average-rate control keeps the history of the old rate, and alone
    // it would run at the 1.2x cap for seconds after a change; capped at the new
    // rate itself, it meets it within about a second.
    p.rc.i_vbv_max_bitrate = rc.bitrate;
    p.rc.i_vbv_buffer_size = rc.vbv_buffer_size;
    return x264_encoder_reconfig(h_.get(), &p) >= 0;
  }

 private:
  Handle<x264_t, x264_encoder_close> h_;
  const int32_t fps_;
  SkipFrames skips_;
  const int ask_every_;  // stand-ins between two repeats x264 sees
  int stand_ins_ = 0;
  bool settled_ = false;          // x264 left the last repeat as it was
  std::vector<uint8_t> constant_;  // one X264_MBINFO_CONSTANT per macroblock
};

}  // namespace

std::unique_ptr<VideoEncoder> open_x264_encoder(const EncoderSettings& s, std::string* error) {
  x264_param_t p;
  if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) {
    if (error) *error = "x264 preset ultrafast/zerolatency unavailable";
    return nullptr;
  }
  p.i_csp = X264_CSP_I420;
  p.i_width = (s.width + 1) & ~1;
  p.i_height = (s.height + 1) & ~1;
  p.i_fps_num = static_cast<uint32_t>(s.fps);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = static_cast<uint32_t>(s.fps);
  p.b_vfr_input = 0;

  // zerolatency cuts each picture into one slice per thread, and x264's rate
  // control holds a picture to the buffer less and less well the more slices
  // it has: with 22 (15 cores) a 1080p keyframe overran the bound by a sixth.
  // Eight slices still leave each one 8 macroblock rows at 1080p.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  p.i_threads = static_cast<int>(std::min(8u, cores + cores / 2));

  // Keyframes only when asked for: the first frame of a session and on request.
  p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
  p.i_keyint_min = 1;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_bframe = 0;
  p.b_repeat_headers = 1;  // SPS + PPS in front of every IDR
  p.b_annexb = 0;          // length-prefixed: every unit gets a 4-byte start code from us
  p.b_aud = 0;

  const RateControl rc = rate_control(s.bitrate_bps, s.fps, s.frame_rate);
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = rc.bitrate;
  p.rc.i_vbv_max_bitrate = rc.vbv_max_bitrate;
  p.rc.i_vbv_buffer_size = rc.vbv_buffer_size;

  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 1;

  // Lets a repeat say that nothing changed (prop.mb_info).
  p.analyse.b_mb_info = 1;

  p.i_log_level = X264_LOG_NONE;

  // For encoder tuning in the benchmarks: "name=value:name=value" in x264's
  // own option names, applied over the settings above.
  if (const char* extra = std::getenv("TRELLICAST_X264_PARAMS")) {
    std::string opts = extra;
    for (size_t at = 0; at < opts.size();) {
      size_t end = opts.find(':', at);
      std::string item = opts.substr(at, end == std::string::npos ? std::string::npos : end - at);
      size_t eq = item.find('=');
      if (!item.empty() && x264_param_parse(&p, item.substr(0, eq).c_str(),
                                            eq == std::string::npos ? nullptr : item.c_str() + eq + 1) < 0) {
        if (error) *error = "bad TRELLICAST_X264_PARAMS item: " + item;
        return nullptr;
      }
      at = end == std::string::npos ? opts.size() : end + 1;
    }
  }

  if (x264_param_apply_profile(&p, "baseline") < 0) {
    if (error) *error = "x264 baseline profile rejected";
    return nullptr;
  }
  x264_t* h = x264_encoder_open(&p);
  if (h == nullptr) {
    if (error) *error = "x264_encoder_open failed";
    return nullptr;
  }
  const size_t mbs = static_cast<size_t>((p.i_width + 15) / 16) * static_cast<size_t>((p.i_height + 15) / 16);
  return std::make_unique<X264Encoder>(h, s.fps, mbs);
}

}  // namespace trellicast::native
