// Builders for Photon wire bytes in tests: datagrams, commands, messages,
// fragments and encoded values.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ardvale::testwire {

using Bytes = std::vector<std::uint8_t>;

// Takes ints so that calls can mix literals and computed values without narrowing errors; the low
// 8 bits of each are kept.
inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Most significant byte first: 0x01020304 is appended as 01 02 03 04.
inline void putBE32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Seven bits per byte, lowest group first, with the high bit set while more follow: 300 becomes AC
// 02. The loop tests at its end so that 0 still yields one byte.
inline Bytes varint(std::uint64_t v) {
  Bytes out;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
  return out;
}

// Encoded values (type code + value) for parameter tables.
inline Bytes vText(std::string_view s) { return cat({bytes({7}), varint(s.size()), text(s)}); }
inline Bytes vByte(std::uint8_t b) { return bytes({3, b}); }
// Low byte first, unlike the command headers: -2 becomes 04 FE FF.
inline Bytes vInt16(std::int16_t v) {
  return bytes({4, static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>((v >> 8) & 0xFF)});
}
// Items carry their length but no type code of their own: "a" and "bc" give 47 02 01 61 02 62 63.
inline Bytes vTextArray(std::initializer_list<std::string_view> items) {
  Bytes out = cat({bytes({0x47}), varint(items.size())});
  for (auto s : items) out = cat({out, varint(s.size()), text(s)});
  return out;
}
inline Bytes vTextArray(const std::vector<std::string>& items) {
  Bytes out = cat({bytes({0x47}), varint(items.size())});
  for (const auto& s : items) out = cat({out, varint(s.size()), text(s)});
  return out;
}

// A parameter table from (key, encoded value) pairs.
inline Bytes table(std::initializer_list<std::pair<int, Bytes>> entries) {
  // Entries follow in the order given, and a repeated key is written twice.
  Bytes out = varint(entries.size());
  for (const auto& [key, value] : entries) {
    out.push_back(static_cast<std::uint8_t>(key));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// Messages (signal byte, message type, body).
inline Bytes request(std::uint8_t code, const Bytes& params) {
  return cat({bytes({0xF3, 2, code}), params});
}
inline Bytes event(std::uint8_t code, const Bytes& params) {
  return cat({bytes({0xF3, 4, code}), params});
}
// A response with a null debug message before its table.
inline Bytes response(std::uint8_t code, std::int16_t returnCode, const Bytes& params) {
  return cat({bytes({0xF3, 3, code, returnCode & 0xFF, (returnCode >> 8) & 0xFF, 8}), params});
}

// Commands.
inline Bytes command(std::uint8_t type, const Bytes& body) {
  // The length field includes the 12 header bytes, so a 5-byte body records 17.
  Bytes out = bytes({type, 0, 0, 0});
  putBE32(out, static_cast<std::uint32_t>(12 + body.size()));
  putBE32(out, 1);
  return cat({out, body});
}
inline Bytes reliable(const Bytes& message) { return command(6, message); }
// The four extra bytes belong to the body and so count in the length: a 10-byte message records
// 26.
inline Bytes unreliable(const Bytes& message) { return command(7, cat({bytes({0, 0, 0, 9}), message})); }
inline Bytes fragment(std::uint32_t startSequence, std::uint32_t count, std::uint32_t number,
                      std::uint32_t totalLength, std::uint32_t offset, const Bytes& data) {
  // Five 32-bit fields, 20 bytes, precede the data. They are not checked against each other, so a
  // test can also build fragments that disagree.
  Bytes header;
  for (std::uint32_t v : {startSequence, count, number, totalLength, offset}) putBE32(header, v);
  return command(8, cat({header, data}));
}

// Fragment commands that carry `message` cut into pieces of at most `piece` bytes.
inline std::vector<Bytes> fragmentsOf(const Bytes& message, std::uint32_t startSequence,
                                      std::size_t piece) {
  std::vector<Bytes> out;
  // Rounds up: 10 bytes in pieces of 4 make 3 fragments, of 4, 4 and 2 bytes at offsets 0, 4 and
  // 8. `piece` must not be 0, and an empty message gives no fragments.
  std::uint32_t count = static_cast<std::uint32_t>((message.size() + piece - 1) / piece);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::size_t off = i * piece;
    std::size_t len = std::min(piece, message.size() - off);
    out.push_back(fragment(startSequence, count, i, static_cast<std::uint32_t>(message.size()),
                           static_cast<std::uint32_t>(off),
                           Bytes(message.begin() + off, message.begin() + off + len)));
  }
  return out;
}

// A datagram holding `commands`.
inline Bytes datagram(std::initializer_list<Bytes> commands, std::uint8_t flags = 0) {
  // The 12-byte header keeps the command count in one byte, so it can describe at most 255.
  Bytes out = bytes({0, 1, flags, static_cast<int>(commands.size()), 0, 0, 0, 0, 0, 0, 0, 0});
  for (const auto& c : commands) out.insert(out.end(), c.begin(), c.end());
  return out;
}
// The same datagram for a list built at run time, such as the result of fragmentsOf().
inline Bytes datagramOf(const std::vector<Bytes>& commands, std::uint8_t flags = 0) {
  Bytes out = bytes({0, 1, flags, static_cast<int>(commands.size()), 0, 0, 0, 0, 0, 0, 0, 0});
  for (const auto& c : commands) out.insert(out.end(), c.begin(), c.end());
  return out;
}

}  // namespace ardvale::testwire
