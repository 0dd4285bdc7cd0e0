#pragma once
// The bit level of H.264 NAL units: fixed-width and Exp-Golomb fields of the raw payload
// (RBSP), and the emulation-prevention bytes that separate it from the bytes on the wire.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trellicast::native {

// Reads fields from an RBSP. Reading past the end yields zeros and clears ok().
class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}

  uint32_t u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | bit();
    return v;
  }
  uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      if (!ok_ || ++zeros > 31) {
        ok_ = false;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + u(zeros));
  }
  int32_t se() {
    uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool ok() const { return ok_; }
  size_t position() const { return pos_; }  // in bits

 private:
  uint32_t bit() {
    if (pos_ >= bits_) {
      ok_ = false;
      return 0;
    }
    uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }

  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Appends fields to an RBSP.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u(int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    for (int i = len; i >= 0; --i) bit(static_cast<uint32_t>((x >> i) & 1));
  }
  void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * v - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
  // rbsp_trailing_bits: a one, then zeros to the byte boundary.
  void trailing() {
    bit(1);
    while (used_ != 0) bit(0);
  }

 private:
  void bit(uint32_t b) {
    if (used_ == 0) out_.push_back(0);
    if (b) out_.back() = static_cast<uint8_t>(out_.back() | (0x80 >> used_));
    used_ = (used_ + 1) % 8;
  }

  std::vector<uint8_t>& out_;
  int used_ = 0;  // bits used in the last byte
};

// Overwrites the n bits at bit `pos` of an RBSP with `v`.
void put_bits(uint8_t* rbsp, size_t pos, int n, uint32_t v);

// The RBSP of `size` bytes of a NAL unit's payload (the header byte excluded), into `rbsp`
// (cleared first): each 00 00 03 loses its 03.
void unescape(const uint8_t* payload, size_t size, std::vector<uint8_t>& rbsp);
// The same for at most `max` bytes of RBSP into a fixed buffer; returns how many it wrote.
size_t unescape_prefix(const uint8_t* payload, size_t size, uint8_t* rbsp, size_t max);
// Appends an RBSP as payload: an 03 goes in wherever two zero bytes are followed by a byte
// of 03 or less, and after two zero bytes at the end.
void escape_append(const uint8_t* rbsp, size_t size, std::vector<uint8_t>& out);

}  // namespace trellicast::native
