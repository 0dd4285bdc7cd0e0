// The capture's H.264 encoder seam, without a screen.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture_harness.h"
#include "h264_decode.h"
#include "h264_encoder.h"

namespace tc_test {
namespace {

using trellicast::native::H264Encoder;
using trellicast::native::I420Frame;
using trellicast::native::NativeLog;

struct Out {
  std::vector<VideoUnit> units;
  static void cb(const uint8_t* d, size_t n, bool key, uint32_t w, uint32_t h, uint64_t ts, void* user) {
    static_cast<Out*>(user)->units.push_back({std::vector<uint8_t>(d, d + n), key, w, h, ts});
  }
};

I420Frame grey(int w, int h, uint8_t level) {
  I420Frame f;
  f.resize(w, h);
  std::memset(f.y(), level, static_cast<size_t>(f.stride_y()) * f.coded_height());
  std::memset(f.u(), 128, static_cast<size_t>(f.stride_uv()) * f.coded_height() / 2);
  std::memset(f.v(), 128, static_cast<size_t>(f.stride_uv()) * f.coded_height() / 2);
  return f;
}

TEST(Encoder, BitrateHasAFloorOf100kbit) {
  EXPECT_EQ(trellicast::native::encoder_bitrate_bps(50), 100000u);
  EXPECT_EQ(trellicast::native::encoder_bitrate_bps(100), 100000u);
  EXPECT_EQ(trellicast::native::encoder_bitrate_bps(8000), 8000000u);
}

TEST(Encoder, NewFrameSizeStartsANewSessionWithAKeyframe) {
  Out out;
  H264Encoder enc(64, 64, 30, 1000000, Out::cb, NativeLog{nullptr, &out});
  I420Frame a = grey(64, 64, 100), b = grey(96, 48, 150);
  for (int i = 0; i < 3; ++i) enc.encode(a, 1000 + i, false);
  enc.encode(b, 2000, false);
  enc.encode(b, 2001, false);
  ASSERT_EQ(out.units.size(), 5u);
  EXPECT_TRUE(out.units[0].keyframe);
  EXPECT_FALSE(out.units[1].keyframe);
  EXPECT_TRUE(out.units[3].keyframe);
  EXPECT_EQ(out.units[3].width, 96u);
  EXPECT_EQ(out.units[3].height, 48u);
  EXPECT_FALSE(out.units[4].keyframe);
  EXPECT_EQ(out.units[3].timestamp_ns, 2000u);
  NalScan s = scan_annexb(out.units[3].data);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.types[0], 7);
  H264Decoder dec;
  auto pic = dec.decode(out.units[3].data);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 96);
  EXPECT_EQ(pic->height, 48);
}

TEST(Encoder, ForcedKeyframeMidSessionCarriesParameterSets) {
  Out out;
  H264Encoder enc(64, 64, 30, 1000000, Out::cb, NativeLog{nullptr, &out});
  I420Frame a = grey(64, 64, 100);
  enc.encode(a, 1, false);
  enc.encode(a, 2, false);
  enc.encode(a, 3, true);
  ASSERT_EQ(out.units.size(), 3u);
  EXPECT_TRUE(out.units[2].keyframe);
  NalScan s = scan_annexb(out.units[2].data);
  ASSERT_TRUE(s.ok);
  ASSERT_GE(s.types.size(), 3u);
  EXPECT_EQ(s.types[0], 7);
  EXPECT_EQ(s.types[1], 8);
  EXPECT_EQ(s.types[2], 5);
}

}  // namespace
}  // namespace tc_test

namespace tc_test {
namespace {

// Pictures of faint noise (grey +-16), a new one every call.
class NoisePictures {
 public:
  NoisePictures(int w, int h) : w_(w), h_(h) {}
  const I420Frame& next() {
    frame_.resize(w_, h_);
    for (int y = 0; y < frame_.coded_height(); ++y) {
      uint8_t* row = frame_.y() + static_cast<ptrdiff_t>(y) * frame_.stride_y();
      for (int x = 0; x < frame_.stride_y(); ++x) {
        seed_ ^= seed_ << 13, seed_ ^= seed_ >> 17, seed_ ^= seed_ << 5;
        row[x] = static_cast<uint8_t>(112 + (seed_ & 31));
      }
    }
    std::memset(frame_.u(), 128, static_cast<size_t>(frame_.stride_uv()) * frame_.coded_height() / 2);
    std::memset(frame_.v(), 128, static_cast<size_t>(frame_.stride_uv()) * frame_.coded_height() / 2);
    return frame_;
  }

 private:
  int w_, h_;
  uint32_t seed_ = 0x9e3779b9u;
  I420Frame frame_;
};

// Encodes `seconds` of pictures at `fps` (stamps on the encoder's own clock) and answers
// the kbit/s of the last second.
double encode_seconds(H264Encoder& enc, NoisePictures& pictures, Out& out, int fps, int seconds, uint64_t& ts) {
  size_t last_second_from = 0;
  for (int i = 0; i < fps * seconds; ++i) {
    if (i == fps * (seconds - 1)) last_second_from = out.units.size();
    ts += 1'000'000'000ull / static_cast<uint64_t>(fps);
    enc.encode(pictures.next(), ts, false);
  }
  size_t bytes = 0;
  for (size_t i = last_second_from; i < out.units.size(); ++i) bytes += out.units[i].data.size();
  return static_cast<double>(bytes) * 8 / 1000;
}

TEST(Encoder, RateChangesTakeHoldInTheRunningSessionWithoutAKeyframe) {
  Out out;
  H264Encoder enc(320, 240, 30, 1500000, Out::cb, NativeLog{nullptr, &out});
  NoisePictures pictures(320, 240);
  uint64_t ts = 0;
  struct Step {
    uint32_t bitrate_bps;  // 0: unchanged
    int32_t frame_rate;    // 0: unchanged
    double want_kbps;
  } const steps[] = {
      {0, 0, 1500},       // as created
      {400000, 0, 400},   // lower
      {0, 15, 400},       // half the pictures, the same rate a second
      {1500000, 30, 1500},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.want_kbps);
    if (s.bitrate_bps != 0) enc.set_bitrate(s.bitrate_bps);
    if (s.frame_rate != 0) enc.set_frame_rate(s.frame_rate);
    const int fps = s.frame_rate != 0 ? s.frame_rate : 30;
    // The first second still drains what the old rate left in the buffer.
    const double kbps = encode_seconds(enc, pictures, out, fps, 3, ts);
    EXPECT_GT(kbps, s.want_kbps * 0.7);
    EXPECT_LT(kbps, s.want_kbps * 1.25);
  }
  ASSERT_FALSE(out.units.empty());
  EXPECT_TRUE(out.units[0].keyframe);
  for (size_t i = 1; i < out.units.size(); ++i) EXPECT_FALSE(out.units[i].keyframe) << i;
  EXPECT_EQ(enc.bitrate_bps(), 1500000u);
}

// Something like a desktop: flat areas and fine detail, which x264 cannot code exactly.
I420Frame desktop(int w, int h, int variant) {
  I420Frame f = grey(w, h, 90);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((y / 10) % 3 == 1 && x < w / 2) f.y()[y * f.stride_y() + x] = ((x * 7 + y * 13 + variant) % 5) ? 30 : 230;
  return f;
}

struct Step {
  const char* what;
  int variant;  // of the picture
  int times;
  bool keyframe;  // the first of them is one (forced, or the session's first)
};

// A still picture goes out at the full rate but nearly free: after x264 has found nothing
// more to do, the repeats are all-skip frames of our own. A standard decoder takes the
// whole stream without a complaint, frame_num and the picture order count go on counting,
// each stand-in shows exactly the picture before it, and a change or a keyframe request
// is in the very next frame.
TEST(Encoder, AStillPictureGoesOutAsStandInsAStandardDecoderTakes) {
  const Step steps[] = {{"first picture", 0, 90, true},
                        {"a change", 1, 90, false},
                        {"a keyframe request on a still picture", 1, 40, true},
                        {"another change, then long still", 0, 300, false}};
  Out out;
  H264Encoder enc(320, 240, 60, 1000000, Out::cb, NativeLog{nullptr, &out});
  H264Decoder dec(/*strict=*/true);
  std::optional<DecodedPicture> shown;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const I420Frame picture = desktop(320, 240, step.variant);
    int stand_ins = 0;
    for (int i = 0; i < step.times; ++i) {
      SCOPED_TRACE(i);
      out.units.clear();
      enc.encode(picture, 1000 + static_cast<uint64_t>(i), step.keyframe && i == 0, /*repeat=*/i > 0);
      ASSERT_EQ(out.units.size(), 1u);
      const VideoUnit& unit = out.units[0];
      EXPECT_EQ(unit.keyframe, step.keyframe && i == 0);
      std::string error;
      auto pic = dec.decode(unit.data, &error);
      ASSERT_TRUE(pic) << error;
      if (unit.keyframe) {
        EXPECT_EQ(pic->frame_num, 0);
        EXPECT_EQ(pic->poc, 0);
      } else {
        ASSERT_TRUE(shown);
        EXPECT_TRUE(pic->frame_num == shown->frame_num + 1 || pic->frame_num == 0) << pic->frame_num;
        EXPECT_GT(pic->poc, shown->poc);
      }
      if (i == 0 && !step.keyframe) {
        EXPECT_NE(pic->y, shown->y) << "the change is not in its frame";
      }
      if (i > 0 && unit.data.size() <= 24) {
        ++stand_ins;
        EXPECT_EQ(pic->y, shown->y);
        EXPECT_EQ(pic->u, shown->u);
        EXPECT_EQ(pic->v, shown->v);
      }
      shown = std::move(pic);
    }
    EXPECT_GE(stand_ins, (step.times - 1) * 8 / 10);
  }
}


// Every picture, keyframes too, fits in what a receiver can hold while putting it together:
// the session's first picture, and a keyframe asked for after x264 has spent seconds
// refining a detailed still picture (which grew past 230 packets before the bound). At a
// lower rate the bound is a quarter second of it.
TEST(Encoder, NoPictureOutgrowsTheLargestAReceiverCanAssemble) {
  struct Case {
    const char* what;
    uint32_t bitrate_bps;
    bool noise;
    uint32_t lowered_to_bps;  // 0: the rate stays
  } const cases[] = {{"detailed desktop, 8 Mbit/s", 8000000, false, 0},
                     {"detailed desktop, 20 Mbit/s", 20000000, false, 0},
                     {"noise, 8 Mbit/s", 8000000, true, 0},
                     {"noise, 8 then 2 Mbit/s", 8000000, true, 2000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t max_bytes = c.lowered_to_bps == 0 ? trellicast::native::kMaxPictureBits / 8 : c.lowered_to_bps / 4 / 8;
    Out out;
    H264Encoder enc(1920, 1080, 60, c.bitrate_bps, Out::cb, NativeLog{nullptr, &out});
    NoisePictures noise(1920, 1080);
    const I420Frame still = desktop(1920, 1080, 0);
    for (int i = 0; i < 120; ++i) {
      const bool keyframe = i == 119;
      if (i == 60 && c.lowered_to_bps != 0) enc.set_bitrate(c.lowered_to_bps);
      if (c.noise) enc.encode(noise.next(), 1000 + static_cast<uint64_t>(i), keyframe);
      else enc.encode(still, 1000 + static_cast<uint64_t>(i), keyframe, /*repeat=*/i > 0);
    }
    ASSERT_EQ(out.units.size(), 120u);
    EXPECT_TRUE(out.units.front().keyframe);
    EXPECT_TRUE(out.units.back().keyframe);
    for (size_t i = c.lowered_to_bps == 0 ? 0 : 61; i < out.units.size(); ++i)
      EXPECT_LE(out.units[i].data.size(), max_bytes) << i;
    H264Decoder dec;
    EXPECT_TRUE(dec.decode(out.units.back().data));
  }
}

}  // namespace
}  // namespace tc_test
