// The capture's H.264 encoder seam, without a screen.
#include <gtest/gtest.h>

#include <cstring>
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
