// Rewriting one market order text from the game into the compact JSON the
// service receives, with the player's location filled in where the order
// lacks one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::decoder {

// Orders nested deeper than this are refused (no real order nests at all).
inline constexpr int kMaxOrderDepth = 64;

// Parses `order` as a JSON object (bytes that are not UTF-8 become U+FFFD),
// applies the location rule and writes it back compact: members sorted by
// key bytes, every number as a double in shortest form.
Result<std::string> rewriteMarketOrder(std::string_view order, std::string_view location);

}  // namespace ardvale::decoder
