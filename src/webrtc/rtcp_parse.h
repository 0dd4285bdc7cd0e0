#pragma once
// Reads the parts of a peer's compound RTCP packet that congestion control
// needs: sender reports, report blocks and REMB. The bytes come from the
// network; every length is checked before it is used, and a compound that
// does not add up is ignored whole.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace trellicast::rtcp {

// One report block of an SR or RR (RFC 3550 6.4.1).
struct ReportBlock {
  uint32_t ssrc = 0;           // the source it reports on
  uint8_t fraction_lost = 0;   // lost since the previous report, in 1/256
  uint32_t last_sr = 0;        // middle 32 bits of the last SR's NTP time; 0: none
  uint32_t delay_since_sr = 0; // in 1/65536 s
};

// Receiver Estimated Maximum Bitrate: payload-specific feedback, format 15,
// whose FCI starts with "REMB".
struct Remb {
  int64_t bitrate_bps = 0;
  std::span<const uint8_t> ssrcs;  // 4 bytes each, the streams it applies to

  size_t ssrc_count() const { return ssrcs.size() / 4; }
  bool names(uint32_t ssrc) const;
};

class Visitor {
 public:
  virtual ~Visitor() = default;
  // ntp: the SR's 64-bit NTP time stamp.
  virtual void sender_report(uint32_t /*ssrc*/, uint64_t /*ntp*/) {}
  virtual void report_block(const ReportBlock& /*block*/) {}
  virtual void remb(const Remb& /*remb*/) {}
  // Any transport-layer (205) or payload-specific (206) feedback message, by
  // its format (NACK 205/1, transport-wide 205/15, PLI 206/1, FIR 206/4, REMB 206/15).
  virtual void feedback(uint8_t /*packet_type*/, uint8_t /*format*/) {}
};

// Visits the sender reports, report blocks and REMBs of a compound packet in
// order. False (and nothing visited) when the packets' lengths do not add up
// to the buffer or a packet is too short for what it claims to hold.
bool parse_compound(std::span<const uint8_t> data, Visitor& visitor);

// The REMB in a payload-specific feedback FCI; nothing when it is not one or
// is cut short. A bitrate beyond 63 bits saturates.
std::optional<Remb> parse_remb_fci(std::span<const uint8_t> fci);

// The middle 32 bits of an NTP time stamp, as LSR carries it.
inline uint32_t ntp_middle(uint64_t ntp) {
  return static_cast<uint32_t>(ntp >> 16);
}

}  // namespace trellicast::rtcp
