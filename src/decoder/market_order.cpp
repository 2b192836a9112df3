#include "decoder/market_order.h"

#include "decoder/order_scanner.h"
#include "decoder/order_tree.h"

namespace ardvale::decoder {

Result<std::string> rewriteMarketOrder(std::string_view order, std::string_view location) {
  thread_local OrderScanner scanner;
  // A decoder asks with the same location for every order of a batch.
  thread_local std::string lastLocation, lastLocationJson;
  if (location != lastLocation) {
    lastLocation = location;
    lastLocationJson = locationValue(location);
  }
  std::string out;
  out.reserve(order.size() + lastLocationJson.size() + 16);
  if (scanner.rewrite(order, lastLocationJson, out)) return out;
  // The tree gives the parser's reason for a refusal (and rewrites an order
  // too long for the scanner, which no message can carry).
  return rewriteOrderThroughTree(order, location);
}

}  // namespace ardvale::decoder
