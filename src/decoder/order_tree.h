// Rewriting a market order through a full JSON tree: the plain way, kept to
// explain why an order is refused (with the parser's own words) and to check
// the scanner against.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::decoder {

// Same contract as rewriteMarketOrder.
Result<std::string> rewriteOrderThroughTree(std::string_view order, std::string_view location);

}  // namespace ardvale::decoder
