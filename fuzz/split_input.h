// Splits one fuzz input into several datagrams at a marker, so state that
// lives across datagrams (fragment reassembly, location, region) is fuzzed too.
// The last datagram keeps whatever follows the last split it makes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace ardvale::fuzzing {

inline constexpr std::uint8_t kSplitMarker[] = {'F', 'U', 'Z', 'Z', 'S', 'P', 'L', 'T'};
// Enough for reassembly and region changes across datagrams. More would let
// one input be hundreds of datagrams, each with a whole value budget of its
// own, and its time would say nothing about the slowest datagram.
inline constexpr std::size_t kMaxDatagrams = 8;

inline std::vector<std::span<const std::uint8_t>> splitInput(const std::uint8_t* data,
                                                             std::size_t size) {
  std::vector<std::span<const std::uint8_t>> parts;
  const std::size_t m = sizeof kSplitMarker;
  std::size_t start = 0;
  for (std::size_t i = 0; i + m <= size && parts.size() + 1 < kMaxDatagrams;) {
    if (std::memcmp(data + i, kSplitMarker, m) == 0) {
      parts.emplace_back(data + start, i - start);
      i += m;
      start = i;
    } else {
      ++i;
    }
  }
  parts.emplace_back(data + start, size - start);
  return parts;
}

}  // namespace ardvale::fuzzing
