// IP addresses written as text, read as the system's inet_pton reads them
// (ip_text_linux.cpp, ip_text_win.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ardvale::iptext {

std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text);
std::optional<std::array<std::uint8_t, 16>> parseIPv6(const std::string& text);

}  // namespace ardvale::iptext
