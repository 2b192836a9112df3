#include "decoder/market_order.h"

#include "decoder/order_scanner.h"
#include "decoder/order_tree.h"

namespace ardvale::decoder {

Result<std::string> rewriteMarketOrder(std::string_view order, std::string_view location) {
  thread_local OrderScanner scanner;
  std::string out;
  out.reserve(order.size() + location.size() + 16);
  if (scanner.rewrite(order, locationValue(location), out)) return out;
  // Only orders that are refused get here: the tree gives the parser's reason.
  return rewriteOrderThroughTree(order, location);
}

}  // namespace ardvale::decoder
