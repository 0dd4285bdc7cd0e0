/*
 * Cuts a stream of samples into fixed frames and encodes each with libopus. push collects input in
 * pending_, encodes from its front while a whole frame is there, and leaves the remainder for the
 * next call, so chunk sizes need not match the frame size.
 */
#include "media/opus_stream.h"

#include <opus/opus.h>

#include <algorithm>
#include <limits>
#include <string>

#include "common/log.h"

namespace trellicast {
namespace {

Error opus_error(const char* call, int code) {
  return Error(std::string(call) + ": " + opus_strerror(code));
}

}  // namespace

void OpusStream::EncoderDeleter::operator()(OpusEncoder* e) const {
  opus_encoder_destroy(e);
}

OpusStream::OpusStream(EncoderPtr enc) : encoder_(std::move(enc)) {
  pending_.reserve(kInitialPendingValues);
}

Result<OpusStream> OpusStream::create(uint32_t bitrate_bps) {
  int err = OPUS_OK;
  EncoderPtr enc(opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &err));
  // A null encoder reported with OPUS_OK is turned into an allocation failure, so the error never
  // reads as success.
  if (err != OPUS_OK || !enc) {
    return opus_error("opus_encoder_create", err == OPUS_OK ? OPUS_ALLOC_FAIL : err).context("opus init");
  }
  // A plain bit count: values beyond the 32-bit signed range would read as the
  // library's "auto"/"max" sentinels, so they are capped (libopus caps far lower anyway).
  const auto bitrate = static_cast<opus_int32>(
      std::min<uint32_t>(bitrate_bps, static_cast<uint32_t>(std::numeric_limits<opus_int32>::max())));
  err = opus_encoder_ctl(enc.get(), OPUS_SET_BITRATE(bitrate));
  if (err != OPUS_OK) return opus_error("opus_encoder_ctl(OPUS_SET_BITRATE)", err).context("opus bitrate");
  (void)opus_encoder_ctl(enc.get(), OPUS_SET_INBAND_FEC(1));
  return OpusStream(std::move(enc));
}

std::vector<OpusPacket> OpusStream::push(std::span<const float> interleaved_stereo) {
  std::vector<OpusPacket> out;
  if (interleaved_stereo.empty()) return out;
  pending_.insert(pending_.end(), interleaved_stereo.begin(), interleaved_stereo.end());

  size_t consumed = 0;
  // With 2500 values pending, one frame of 1920 is encoded and 580 stay.
  while (pending_.size() - consumed >= kFrameValues) {
    Bytes::Builder buf(kMaxPacketBytes);
    const opus_int32 n =
        opus_encode_float(encoder_.get(), pending_.data() + consumed, static_cast<int>(kFrameSamples),
                          buf.data(), static_cast<opus_int32>(kMaxPacketBytes));
    // Advances before the result is checked, so a frame that fails is skipped; otherwise the loop
    // would try the same samples forever.
    consumed += kFrameValues;
    if (n < 0) {
      log::get(log::kOpus)
          ->warn("[Trellicast] opus encode failed: {}", opus_error("opus_encode_float", n).render());
      continue;
    }
    out.push_back(OpusPacket{std::move(buf).finish(static_cast<size_t>(n)), kPacketDurationNs});
  }
  // One move of the remainder to the front per call, not per frame.
  if (consumed != 0)
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed));
  return out;
}

}  // namespace trellicast
