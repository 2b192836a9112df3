/*
 * Parses address text into bytes in network order through Winsock's inet_pton.
 */
#include "base/ip_text.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace ardvale::iptext {

std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text) {
  std::array<std::uint8_t, 4> address;
  // inet_pton returns 1 only on success; 0 (not an address) and -1 (call failed) both become
  // nullopt, so the unset array is never returned.
  if (inet_pton(AF_INET, text.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(const std::string& text) {
  std::array<std::uint8_t, 16> address;
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

}  // namespace ardvale::iptext
