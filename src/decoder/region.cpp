/*
 * Maps server addresses to region names and cleans up location text. An address given as text is
 * trimmed and reduced to four IPv4 bytes, then takes the same table lookup as an address already
 * in bytes. Location text loses its surrounding punctuation and blanks before its form decides
 * whether it is kept. In both paths an empty result means not recognised. Nothing here holds state
 * between calls.
 */
#include "decoder/region.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/ip_text.h"

namespace ardvale::decoder {
namespace {

struct Network {
  std::array<std::uint8_t, 3> prefix;  // a /24
  std::string_view region;
};

constexpr Network kServerNetworks[] = {
    {{5, 188, 125}, "west"},
    {{5, 45, 187}, "east"},
    {{193, 169, 238}, "europe"},
};

// The range from tab to carriage return also takes in line feed, vertical tab and form feed,
// whatever the locale.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool containsIsland(std::string_view s) {
  static constexpr std::string_view kWord = "island";
  auto it = std::search(s.begin(), s.end(), kWord.begin(), kWord.end(), [](char a, char b) {
    // Passing a negative char to tolower is undefined, so bytes from 0x80 up are cast first. Only
    // the text is lowered, so kWord must stay lower case.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
  return it != s.end();
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isDecimalInt64(std::string_view text) {
  if (text.empty()) return false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // from_chars takes '-' but not '+'.
  std::string_view forParse = text.front() == '+' ? text.substr(1) : text;
  std::int64_t value;
  // The digit check above doesn't bound the size: 9223372036854775808 passes it and is refused
  // here as out of range. "+-5" never gets this far, since its '-' is not a digit.
  auto [end, ec] = std::from_chars(forParse.data(), forParse.data() + forParse.size(), value);
  return ec == std::errc() && end == forParse.data() + forParse.size();
}

std::string RegionFromServerIP(std::string_view address) {
  std::string text(trimSpace(address));
  std::uint8_t v4[4];
  if (auto parsed = iptext::parseIPv4(text)) {
    std::memcpy(v4, parsed->data(), 4);
  } else {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    auto v6 = iptext::parseIPv6(text);
    if (!v6 || std::memcmp(v6->data(), kMapped, 12) != 0) return "";
    std::memcpy(v4, v6->data() + 12, 4);
  }
  return std::string(regionFromIPv4(v4));
}

std::string_view regionFromIPv4(const std::uint8_t (&address)[4]) {
  // Runs for every captured packet: three byte comparisons, no library call.
  for (const auto& net : kServerNetworks) {
    if (net.prefix[0] == address[0] && net.prefix[1] == address[1] &&
        net.prefix[2] == address[2]) {
      return net.region;
    }
  }
  return "";
}

std::string normalizeLocation(std::string_view text) {
  // Punctuation goes first, then the blanks it enclosed: ",123 ." becomes "123 " and then "123".
  std::string_view s = trimSpace(trimChars(text, ",."));
  if (s.empty()) return "";
  if (isDecimalInt64(s)) return std::string(s);
  if (s.starts_with("BLACKBANK-") || s.ends_with("-HellDen")) return std::string(s);
  if (s.ends_with("-Auction2") || containsIsland(s)) return std::string(s);
  return "";
}

}  // namespace ardvale::decoder
