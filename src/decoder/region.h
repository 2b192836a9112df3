// Game server regions and the player's location identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ardvale::decoder {

// "west", "east" or "europe" for an IPv4 address (or IPv4-mapped IPv6
// address) in one of the game's server networks; "" for anything else.
std::string RegionFromServerIP(std::string_view address);
// The same for an IPv4 address given as its four bytes.
std::string_view regionFromIPv4(const std::uint8_t (&address)[4]);

// The location identifier in `text` when it is one the game uses for markets
// (a number, a black-market bank, a hell den, an auction house, an island),
// else "".
std::string normalizeLocation(std::string_view text);

// Optional sign then digits, fitting a signed 64-bit integer.
bool isDecimalInt64(std::string_view text);

// `text` without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view text);

}  // namespace ardvale::decoder
