// The one bounds-checked reader under the packet layer and the value
// deserializer. Reads past the end never fail: a one-byte read at the end
// yields 0; a fixed-width read with too few bytes left consumes what is left
// and yields 0; byte runs take what is left.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace ardvale::photon {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool atEnd() const { return pos_ >= data_.size(); }

  std::uint8_t u8() {
    if (atEnd()) return 0;
    return data_[pos_++];
  }

  // Little-endian fixed-width unsigned integer of `width` bytes (2, 4 or 8).
  std::uint64_t leUnsigned(std::size_t width) {
    if (remaining() < width) {
      pos_ = data_.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      v |= static_cast<std::uint64_t>(data_[pos_ + i]) << (8 * i);
    }
    pos_ += width;
    return v;
  }
  std::uint16_t leU16() { return static_cast<std::uint16_t>(leUnsigned(2)); }
  std::int16_t leI16() { return static_cast<std::int16_t>(leU16()); }
  std::uint32_t leU32() { return static_cast<std::uint32_t>(leUnsigned(4)); }
  std::uint64_t leU64() { return leUnsigned(8); }

  // Unsigned little-endian base-128 integer of at most `maxBytes` bytes
  // (5 for 32 bits, 10 for 64). 0 when it runs into the end or its last
  // allowed byte still says "more follows".
  std::uint64_t varint(int maxBytes, int bits) {
    std::uint64_t v = 0;
    for (int i = 0; i < maxBytes; ++i) {
      if (atEnd()) return 0;
      std::uint8_t b = data_[pos_++];
      int shift = 7 * i;
      if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        return bits == 64 ? v : (v & 0xFFFFFFFFull);
      }
    }
    return 0;
  }
  std::uint32_t varint32() { return static_cast<std::uint32_t>(varint(5, 32)); }
  std::uint64_t varint64() { return varint(10, 64); }

  // Up to `n` bytes (fewer when fewer are left).
  std::span<const std::uint8_t> take(std::size_t n) {
    std::size_t k = n < remaining() ? n : remaining();
    auto out = data_.subspan(pos_, k);
    pos_ += k;
    return out;
  }
  std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Big-endian header fields at a position the caller has checked.
inline std::uint32_t beU32At(std::span<const std::uint8_t> d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

}  // namespace ardvale::photon
