#pragma once
// Interleaved stereo f32 PCM in chunks of any length -> 20 ms Opus packets
// (48 kHz, 2 channels, libopus).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"

struct OpusEncoder;

namespace trellicast {

struct OpusPacket {
  Bytes data;                       // one Opus packet, at most 1500 bytes
  uint64_t duration_ns = 20000000;  // always 20 ms
};

class OpusStream {
 public:
  static constexpr int kSampleRate = 48000;
  static constexpr int kChannels = 2;
  static constexpr size_t kFrameSamples = 960;               // per channel, 20 ms
  static constexpr size_t kFrameValues = kFrameSamples * 2;  // interleaved
  static constexpr size_t kMaxPacketBytes = 1500;
  static constexpr size_t kInitialPendingValues = 7680;  // 80 ms
  static constexpr uint64_t kPacketDurationNs = 20000000;

  // `bitrate_bps` is a plain bit count (the session passes 256000).
  static Result<OpusStream> create(uint32_t bitrate_bps);

  // Appends the samples (an even number of values) and encodes every whole
  // 20 ms frame, oldest first. A frame that fails to encode is logged and left
  // out; the rest wait for the next call.
  std::vector<OpusPacket> push(std::span<const float> interleaved_stereo);

  // Values received but not yet encoded (always fewer than one frame).
  size_t pending_values() const { return pending_.size(); }

 private:
  struct EncoderDeleter {
    void operator()(OpusEncoder* e) const;
  };
  using EncoderPtr = std::unique_ptr<OpusEncoder, EncoderDeleter>;

  explicit OpusStream(EncoderPtr enc);

  std::vector<float> pending_;
  EncoderPtr encoder_;
};

}  // namespace trellicast
