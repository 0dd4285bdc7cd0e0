#pragma once
// An immutable, reference-counted byte buffer: copies share the bytes, so
// passing an access unit or an Opus packet along costs a reference count.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace trellicast {

class Bytes {
 public:
  Bytes() = default;

  // One allocation, one copy.
  static Bytes copy_from(const uint8_t* data, size_t len) {
    Bytes b;
    if (len == 0) return b;
    auto buf = std::make_shared_for_overwrite<uint8_t[]>(len);
    std::memcpy(buf.get(), data, len);
    b.buf_ = std::move(buf);
    b.size_ = len;
    return b;
  }
  static Bytes copy_from(std::span<const uint8_t> s) { return copy_from(s.data(), s.size()); }

  // Lets a producer fill a fresh buffer of `capacity` zero bytes and then keep
  // its first `size` bytes (size <= capacity) without a second copy.
  class Builder {
   public:
    explicit Builder(size_t capacity) : buf_(std::make_shared<uint8_t[]>(capacity)), cap_(capacity) {}
    uint8_t* data() { return buf_.get(); }
    size_t capacity() const { return cap_; }
    Bytes finish(size_t size) && {
      Bytes b;
      b.size_ = size < cap_ ? size : cap_;
      b.buf_ = std::move(buf_);
      return b;
    }

   private:
    std::shared_ptr<uint8_t[]> buf_;
    size_t cap_;
  };

  const uint8_t* data() const { return buf_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {buf_.get(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT: a view of the bytes

 private:
  std::shared_ptr<const uint8_t[]> buf_;
  size_t size_ = 0;
};

}  // namespace trellicast
