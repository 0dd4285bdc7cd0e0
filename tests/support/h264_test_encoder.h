#pragma once
// Test-side media: a small libx264 encoder for solid-colour pictures and RTP
// packetizers for H.264 (RFC 6184, packetization-mode 1) and Opus.
// Packets come out with payload type 0 and SSRC 0, as the media pump writes
// them; the track stamps the real values.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tc_test {

struct EncodedPicture {
  std::vector<uint8_t> annexb;  // one access unit, start codes included
  bool keyframe = false;
};

// Baseline H.264, ultrafast/zerolatency, SPS/PPS before every IDR.
class H264TestEncoder {
 public:
  H264TestEncoder(int width, int height, int fps = 30, int keyint = 60);
  ~H264TestEncoder();
  H264TestEncoder(const H264TestEncoder&) = delete;
  H264TestEncoder& operator=(const H264TestEncoder&) = delete;

  // A picture of one colour (Y, U, V); force_idr makes it a keyframe.
  EncodedPicture encode(uint8_t y, uint8_t u, uint8_t v, bool force_idr = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds a 12-byte RTP header (version 2, PT 0, SSRC 0) followed by payload.
std::vector<uint8_t> rtp_packet(uint16_t seq, uint32_t timestamp, bool marker,
                                std::span<const uint8_t> payload);

// Cuts access units into RTP packets: single NAL units, FU-A beyond the MTU.
class H264RtpPacketizer {
 public:
  explicit H264RtpPacketizer(size_t max_payload = 1200) : max_payload_(max_payload) {}
  // Marker bit on the last packet of the access unit.
  std::vector<std::vector<uint8_t>> packetize(std::span<const uint8_t> annexb, uint32_t timestamp);

 private:
  size_t max_payload_;
  uint16_t seq_ = 1;
};

// Splits Annex B bytes into NAL units (without start codes).
std::vector<std::span<const uint8_t>> split_annexb(std::span<const uint8_t> annexb);

}  // namespace tc_test
