// Builds pcapng files block by block and field by field, in the byte order
// of the current section, so that tests can write what libpcap cannot.
#pragma once

#include <cstdint>

#include "support/wire.h"

namespace ardvale::testpcap {

using testwire::Bytes;
using testwire::cat;

// Appends blocks to one buffer in call order; most calls return the builder for chaining. A
// well-formed file begins with section(), which also sets the byte order for later numbers until
// the next section().
class Pcapng {
 public:
  Bytes num(std::uint64_t v, int width) const {
    Bytes b(width);
    for (int i = 0; i < width; ++i) {
      // 0x0102 in two bytes becomes 02 01, or 01 02 in a big-endian section.
      b[big_ ? width - 1 - i : i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return b;
  }
  Pcapng& block(std::uint32_t type, Bytes body) {
    while (body.size() % 4) body.push_back(0);
    // The total counts the type and both length fields: a 5-byte body is padded to 8 and gives 20.
    const Bytes length = num(body.size() + 12, 4);
    out_ = cat({out_, num(type, 4), length, body, length});
    return *this;
  }
  Pcapng& section(bool bigEndian = false, std::uint16_t major = 1) {
    big_ = bigEndian;
    // The all-ones length leaves the section's size unspecified.
    return block(0x0a0d0d0a, cat({num(0x1a2b3c4d, 4), num(major, 2), num(0, 2), num(~0ull, 8)}));
  }
  Pcapng& interface(std::uint16_t linkType, std::uint32_t snapLength = 0, Bytes options = {}) {
    return block(1, cat({num(linkType, 2), num(0, 2), num(snapLength, 4), options}));
  }
  Bytes option(std::uint16_t code, const Bytes& value) const {
    // The length excludes padding: a 1-byte value records 1 but fills 8 bytes.
    Bytes out = cat({num(code, 2), num(value.size(), 2), value});
    while (out.size() % 4) out.push_back(0);
    return out;
  }
  Bytes resolution(std::uint8_t value) const { return option(9, {value}); }
  Bytes offset(std::int64_t seconds) const {
    return option(14, num(static_cast<std::uint64_t>(seconds), 8));
  }
  Pcapng& enhanced(std::uint32_t interfaceId, std::uint64_t ticks, const Bytes& data) {
    // The original length exceeds the captured one by 10, like a frame cut short.
    return block(6, cat({num(interfaceId, 4), num(ticks >> 32, 4), num(ticks, 4),
                         num(data.size(), 4), num(data.size() + 10, 4), data}));
  }
  Pcapng& simple(std::uint32_t originalLength, const Bytes& data) {
    return block(3, cat({num(originalLength, 4), data}));
  }
  Pcapng& obsolete(std::uint16_t interfaceId, std::uint64_t ticks, const Bytes& data) {
    return block(2, cat({num(interfaceId, 2), num(0, 2), num(ticks >> 32, 4), num(ticks, 4),
                         num(data.size(), 4), num(data.size(), 4), data}));
  }
  const Bytes& bytes() const { return out_; }

 private:
  bool big_ = false;
  Bytes out_;
};

}  // namespace ardvale::testpcap
