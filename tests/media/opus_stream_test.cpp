/*
 * Pushes interleaved stereo floats at 48 kHz into the encoder wrapper and checks the packets that
 * come out. The stream cuts its input into frames of 1920 values, 960 per channel or 20 ms, and
 * holds any remainder for the next push. A round trip through the Opus decoder shows that the
 * packets carry the signal.
 */
#include "media/opus_stream.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>

namespace trellicast {
namespace {

// Halving the index gives both channels of a pair the same time. The offset continues the phase
// from the previous chunk, so chunk borders add no clicks.
std::vector<float> tone(size_t values, size_t offset = 0) {
  std::vector<float> v(values);
  for (size_t i = 0; i < values; ++i) {
    const double t = static_cast<double>((offset + i) / 2) / 48000.0;
    v[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
  }
  return v;
}

OpusStream make() {
  auto r = OpusStream::create(256000);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().render());
  return std::move(r).value();
}

TEST(OpusStream, FramesTwentyMillisecondsWhateverTheChunking) {
  struct Case {
    std::vector<size_t> pushes;
    std::vector<size_t> packets_after_each;
    size_t pending_after;
  } cases[] = {
      {{1919, 1}, {0, 1}, 0},    {{3840}, {2}, 0}, {{5000}, {2}, 1160},
      {{5000, 2680}, {2, 2}, 0}, {{0}, {0}, 0},    {{1000, 0}, {0, 0}, 1000},
  };
  // For example, 5000 values give two packets and leave 1160, and 2680 more bring that to 3840,
  // exactly two further packets.
  for (const auto& c : cases) {
    OpusStream s = make();
    size_t offset = 0;
    for (size_t i = 0; i < c.pushes.size(); ++i) {
      auto packets = s.push(tone(c.pushes[i], offset));
      offset += c.pushes[i];
      ASSERT_EQ(packets.size(), c.packets_after_each[i]) << "push " << i << " of " << c.pushes[i];
      for (const auto& p : packets) {
        EXPECT_GT(p.data.size(), 0u);
        EXPECT_LE(p.data.size(), 1500u);
        EXPECT_EQ(p.duration_ns, 20000000u);
      }
    }
    EXPECT_EQ(s.pending_values(), c.pending_after);
  }
}

TEST(OpusStream, SilenceStillGivesAPacketEveryTwentyMilliseconds) {
  OpusStream s = make();
  std::vector<float> second(96000, 0.f);
  // 96000 values are 50 frames of 1920, and quiet ones may not be skipped.
  EXPECT_EQ(s.push(second).size(), 50u);
}

TEST(OpusStream, PacketsDecodeToTheStereoSignal) {
  OpusStream s = make();
  std::vector<OpusPacket> packets;
  size_t offset = 0;
  for (size_t chunk : {441u * 2, 1024u * 2, 480u * 2, 2048u * 2}) {
    for (auto& p : s.push(tone(chunk, offset))) packets.push_back(std::move(p));
    offset += chunk;
  }
  // The chunks total 7986 values, so the integer division expects four packets and 306 values stay
  // pending.
  ASSERT_EQ(packets.size(), offset / 1920);
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  ASSERT_EQ(err, OPUS_OK);
  std::vector<float> out(960 * 2);
  double energy = 0;
  // Packets go through one decoder in order, because Opus carries state from one frame to the
  // next.
  for (const auto& p : packets) {
    ASSERT_EQ(
        opus_decode_float(dec, p.data.data(), static_cast<opus_int32>(p.data.size()), out.data(), 960, 0),
        960);
    // Checked on the packet itself, since a stereo decoder also turns a mono packet into two
    // channels.
    ASSERT_EQ(opus_packet_get_nb_channels(p.data.data()), 2);
    for (float v : out) energy += static_cast<double>(v) * v;
  }
  opus_decoder_destroy(dec);
  // A 0.5 amplitude tone has mean power 0.125; allow for the codec's start-up.
  EXPECT_GT(energy / static_cast<double>(packets.size() * 1920), 0.08);
}

TEST(OpusStream, RejectedBitrateFailsWithTheBitrateError) {
  auto r = OpusStream::create(0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(),
            std::string("opus bitrate: opus_encoder_ctl(OPUS_SET_BITRATE): ") + opus_strerror(OPUS_BAD_ARG));
}

}  // namespace
}  // namespace trellicast
