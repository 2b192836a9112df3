/*
 * Orders release versions by number instead of by text. CompareVersion has readVersion split each
 * side into three parts, readPart turns each part into an integer, and the first differing part
 * decides. A side that fails to parse makes the result 0, the same as equality, so callers that
 * need a readable version must ask for 1 or -1.
 */
#include "releaseupdate/version.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

namespace ardvale::releaseupdate {
namespace {

// One part: a decimal integer with an optional sign that fits in 64 signed
// bits and is not negative ("+7", "007" and "-0" read; " 7", "7a", "-1" do not).
std::optional<std::uint64_t> readPart(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars takes no sign for an unsigned type, so after the one stripped above a second, as in
  // "+-7", is refused.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::optional<std::array<std::uint64_t, 3>> readVersion(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = text.find('.');
    bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;  // not exactly three parts
    auto part = readPart(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (!last) text.remove_prefix(dot + 1);
  }
  return parts;
}

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  auto left = readVersion(a);
  auto right = readVersion(b);
  if (!left || !right) return 0;
  for (std::size_t i = 0; i < left->size(); ++i) {
    // "1.10.0" beats "1.9.9" because 10 > 9 settles it at i = 1.
    if ((*left)[i] != (*right)[i]) return (*left)[i] < (*right)[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace ardvale::releaseupdate
