#include "decoder/market_order.h"

#include "decoder/order_scanner.h"
#include "decoder/order_tree.h"

namespace ardvale::decoder {

Error rewriteMarketOrder(std::string_view order, std::string_view location, std::string& out) {
  // Made for each call: objects kept per thread would need destructors at
  // thread exit, which the Windows build's runtime can run after their
  // storage is gone.
  OrderScanner scanner;
  const std::string locationJson = locationValue(location);
  out.clear();
  out.reserve(order.size() + locationJson.size() + 16);
  if (scanner.rewrite(order, locationJson, out)) return Error();
  // The tree gives the parser's reason for a refusal (and rewrites an order
  // too long for the scanner, which no message can carry).
  auto rewritten = rewriteOrderThroughTree(order, location);
  if (!rewritten) return rewritten.error();
  out = std::move(*rewritten);
  return Error();
}

Result<std::string> rewriteMarketOrder(std::string_view order, std::string_view location) {
  std::string out;
  if (Error err = rewriteMarketOrder(order, location, out)) return fail(err);
  return out;
}

}  // namespace ardvale::decoder
