#pragma once
// RTP packet building for the media pump: headers, sequence numbers, media
// clock arithmetic and the H.264 payloader (RFC 6184, packetization mode 1).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"

namespace trellicast {

inline constexpr size_t kRtpHeaderBytes = 12;
// Keeps every packet, with SRTP and header extensions added later, inside a
// 1280-byte path MTU.
inline constexpr size_t kMaxRtpPayload = 1188;

// Writes a 12-byte header: version 2, no padding, no extension, no CSRC.
void write_rtp_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t seq, uint32_t timestamp,
                      uint32_t ssrc);

// Starts at a random 16-bit value and counts up, wrapping at 2^16.
class RtpSequencer {
 public:
  RtpSequencer();
  explicit RtpSequencer(uint16_t start) : next_(start) {}
  uint16_t next() { return next_++; }

 private:
  uint16_t next_;
};

// The RTP packets of one access unit, back to back in one buffer (two
// allocations per access unit, whatever its packet count).
class RtpPacketList {
 public:
  void reserve(size_t bytes, size_t packets) {
    buf_.reserve(bytes);
    ends_.reserve(packets);
  }
  // Header (payload type 0, SSRC 0: the track stamps the negotiated ones) +
  // prefix + body.
  void append(uint16_t seq, uint32_t timestamp, bool marker, std::span<const uint8_t> prefix,
              std::span<const uint8_t> body);
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  size_t total_bytes() const { return buf_.size(); }
  std::span<const uint8_t> operator[](size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return {buf_.data() + begin, ends_[i] - begin};
  }

 private:
  std::vector<uint8_t> buf_;
  std::vector<uint32_t> ends_;
};

// One RTP payload: up to two header bytes of its own (the FU indicator and FU
// header of a fragment) and a view into the access unit.
struct H264Payload {
  uint8_t prefix[2];
  uint8_t prefix_len;
  std::span<const uint8_t> body;
};

// Cuts an Annex B access unit into RTP payloads of at most `max_payload`
// bytes: a NAL unit that fits travels as a single NAL unit packet, a larger
// one as FU-A fragments. SPS and PPS, which the encoder puts in front of every
// IDR, thus go as their own single NAL unit packets ahead of the IDR's
// fragments, with the same timestamp, so a receiver joining at any keyframe
// has the parameter sets right before the picture. Access unit delimiters and
// filler data carry nothing a receiver needs over RTP and are left out.
class H264Payloader {
 public:
  // Replaces `out` with the payloads of `au`, which stay valid as long as the
  // access unit's bytes. Fails (leaving `out` empty) when there is no NAL unit
  // to send.
  Status payload(std::span<const uint8_t> au, size_t max_payload, std::vector<H264Payload>& out);

 private:
  std::vector<std::span<const uint8_t>> nals_;  // reused between calls
};

// One packet per payload, consecutive sequence numbers, one timestamp, the
// marker bit on the last.
void build_rtp_packets(std::span<const H264Payload> payloads, RtpSequencer& seq, uint32_t timestamp,
                       RtpPacketList& out);

// 128-bit products keep `ns x rate` exact for any 64-bit time.
__extension__ using Uint128 = unsigned __int128;

// Media clock arithmetic. A timestamp before the origin (the other medium set
// it with a later sample) counts as elapsed 0 instead of wrapping around.
inline uint64_t elapsed_since(uint64_t timestamp_ns, uint64_t origin_ns) {
  return timestamp_ns > origin_ns ? timestamp_ns - origin_ns : 0;
}
// Nanoseconds to a clock of `rate` Hz, 128-bit product, truncated.
inline uint64_t ns_to_clock(uint64_t ns, uint64_t rate) {
  return static_cast<uint64_t>(static_cast<Uint128>(ns) * rate / 1000000000u);
}
inline uint32_t video_rtp_timestamp(uint64_t timestamp_ns, uint64_t origin_ns) {
  return static_cast<uint32_t>(ns_to_clock(elapsed_since(timestamp_ns, origin_ns), 90000));
}
// Audio runs on the count of encoded samples, anchored once at the first
// chunk's offset from the origin.
inline uint32_t audio_rtp_timestamp(uint64_t samples_sent, uint64_t first_audio_ns, uint64_t origin_ns) {
  const uint64_t elapsed = static_cast<uint64_t>(static_cast<Uint128>(samples_sent) * 1000000000u / 48000u) +
                           elapsed_since(first_audio_ns, origin_ns);
  return static_cast<uint32_t>(ns_to_clock(elapsed, 48000));
}

}  // namespace trellicast
