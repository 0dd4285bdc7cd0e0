/*
 * Turns one encoded access unit into RTP packets in two steps. H264Payloader::payload finds the
 * NAL units and describes each packet's content as views into the caller's bytes, so those bytes
 * must outlive the second step. build_rtp_packets then copies headers and views into one
 * contiguous RtpPacketList, drawing a sequence number per packet.
 */
#include "media/rtp.h"

#include <cstring>
#include <random>

namespace trellicast {
namespace {

constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kNalFuA = 28;

// Splits an Annex B byte stream at its 3- or 4-byte start codes. Bytes before
// the first start code are not part of any NAL unit.
void split_annex_b(std::span<const uint8_t> au, std::vector<std::span<const uint8_t>>& out) {
  out.clear();
  const uint8_t* const begin = au.data();
  const uint8_t* const end = begin + au.size();
  const uint8_t* nal = nullptr;
  const uint8_t* p = begin;
  while (p + 2 < end) {
    // Emulation prevention keeps 00 00 01 out of NAL bodies, so every 01
    // preceded by two zeros ends a start code.
    const auto* one = static_cast<const uint8_t*>(std::memchr(p + 2, 0x01, static_cast<size_t>(end - p - 2)));
    // The search starts at p + 2, the earliest place a start code's 01 can stand. A 01 without two
    // zeros before it moves p so that the next search begins just past it.
    if (one == nullptr) break;
    if (one[-1] != 0 || one[-2] != 0) {
      p = one - 1;
      continue;
    }
    if (nal != nullptr) {
      const uint8_t* nal_end = one - 2;
      while (nal_end > nal && nal_end[-1] == 0) --nal_end;  // the 4th start code byte, trailing zeros
      // Empty units are dropped, so payload() can read nal[0] of every span.
      if (nal_end > nal) out.emplace_back(nal, static_cast<size_t>(nal_end - nal));
    }
    nal = one + 1;
    p = nal;
  }
  if (nal != nullptr && nal < end) {
    const uint8_t* nal_end = end;
    while (nal_end > nal && nal_end[-1] == 0) --nal_end;
    if (nal_end > nal) out.emplace_back(nal, static_cast<size_t>(nal_end - nal));
  }
}

}  // namespace

void write_rtp_header(uint8_t* out, bool marker, uint8_t payload_type, uint16_t seq, uint32_t timestamp,
                      uint32_t ssrc) {
  out[0] = 0x80;
  out[1] = static_cast<uint8_t>((marker ? 0x80 : 0x00) | (payload_type & 0x7F));
  out[2] = static_cast<uint8_t>(seq >> 8);
  out[3] = static_cast<uint8_t>(seq);
  out[4] = static_cast<uint8_t>(timestamp >> 24);
  out[5] = static_cast<uint8_t>(timestamp >> 16);
  out[6] = static_cast<uint8_t>(timestamp >> 8);
  out[7] = static_cast<uint8_t>(timestamp);
  out[8] = static_cast<uint8_t>(ssrc >> 24);
  out[9] = static_cast<uint8_t>(ssrc >> 16);
  out[10] = static_cast<uint8_t>(ssrc >> 8);
  out[11] = static_cast<uint8_t>(ssrc);
}

RtpSequencer::RtpSequencer() {
  std::random_device rd;
  next_ = static_cast<uint16_t>(rd());
}

void RtpPacketList::append(uint16_t seq, uint32_t timestamp, bool marker, std::span<const uint8_t> prefix,
                           std::span<const uint8_t> body) {
  const size_t at = buf_.size();
  buf_.resize(at + kRtpHeaderBytes + prefix.size() + body.size());
  // Taken after the resize, which may move the buffer.
  uint8_t* p = buf_.data() + at;
  write_rtp_header(p, marker, 0, seq, timestamp, 0);
  p += kRtpHeaderBytes;
  if (!prefix.empty()) std::memcpy(p, prefix.data(), prefix.size());
  p += prefix.size();
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  ends_.push_back(static_cast<uint32_t>(buf_.size()));
}

Status H264Payloader::payload(std::span<const uint8_t> au, size_t max_payload,
                              std::vector<H264Payload>& out) {
  out.clear();
  // A fragment needs two header bytes and at least one of data; at 2, chunk would be 0 and the
  // fragment loop would never end.
  if (max_payload < 3) return Error("maximum payload size " + std::to_string(max_payload) + " is too small");
  split_annex_b(au, nals_);
  for (const auto nal : nals_) {
    const uint8_t header = nal[0];
    const uint8_t type = header & 0x1F;
    if (type == kNalAud || type == kNalFiller) continue;
    if (nal.size() <= max_payload) {
      out.push_back(H264Payload{{0, 0}, 0, nal});
      continue;
    }
    // Keeps the top three header bits and replaces the type, which moves to the FU header: 0x65
    // gives indicator 0x7C and FU headers 0x85, 0x05 and 0x45 for first, middle and last.
    const uint8_t indicator = static_cast<uint8_t>((header & 0xE0) | kNalFuA);
    const size_t chunk = max_payload - 2;
    // The NAL header byte is not sent, since the receiver rebuilds it from the two FU bytes. With
    // max_payload 1188, a 3000-byte unit leaves 2999 bytes, cut into 1186, 1186 and 627. There are
    // always at least two fragments, so first and last never coincide.
    auto rest = nal.subspan(1);
    bool first = true;
    while (!rest.empty()) {
      const size_t n = rest.size() < chunk ? rest.size() : chunk;
      const bool last = n == rest.size();
      const auto fu_header = static_cast<uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
      out.push_back(H264Payload{{indicator, fu_header}, 2, rest.first(n)});
      rest = rest.subspan(n);
      first = false;
    }
  }
  // Also reached when the unit holds only delimiters and filler.
  if (out.empty())
    return Error("access unit of " + std::to_string(au.size()) + " bytes holds no NAL unit to send");
  return {};
}

void build_rtp_packets(std::span<const H264Payload> payloads, RtpSequencer& seq, uint32_t timestamp,
                       RtpPacketList& out) {
  // Summed beforehand so that appending to an empty list never reallocates.
  size_t bytes = 0;
  for (const auto& p : payloads) bytes += kRtpHeaderBytes + p.prefix_len + p.body.size();
  out.reserve(bytes, payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    const auto& p = payloads[i];
    out.append(seq.next(), timestamp, i + 1 == payloads.size(), {p.prefix, p.prefix_len}, p.body);
  }
}

}  // namespace trellicast
