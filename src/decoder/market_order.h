// Rewriting one market order text from the game into the compact JSON the
// service receives, with the player's location filled in where the order
// lacks one.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::decoder {

// Orders nesting more objects and arrays than this (the order itself
// included) are refused; no real order nests at all.
inline constexpr int kMaxOrderDepth = 64;

// Parses `order` as a JSON object (bytes that are not UTF-8 and unpaired
// surrogate escapes become U+FFFD), applies the location rule and writes it
// back compact: members sorted by key bytes, every number as a double in
// shortest form (-0 included). Time and memory grow linearly with the length.
Result<std::string> rewriteMarketOrder(std::string_view order, std::string_view location);

// The same into `out`, whose buffer is reused: rewriting many orders into the
// same strings allocates nothing once they have grown. `out` is unspecified
// after an error.
Error rewriteMarketOrder(std::string_view order, std::string_view location, std::string& out);

}  // namespace ardvale::decoder
