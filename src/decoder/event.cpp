/*
 * Writes an event as one JSON object, its members in a fixed order.
 */
#include "decoder/event.h"

#include "base/json.h"

namespace ardvale::decoder {

std::string Event::toJSON() const {
  json::Writer w;
  w.beginObject().key("kind").string(Kind);
  if (!Region.empty()) w.key("region").string(Region);
  if (!Operation.empty()) w.key("operation").string(Operation);
  if (!Parameters.empty()) {
    w.key("parameters").beginObject();
    // The values are JSON already, so string() would quote them a second time; text that is not
    // valid JSON would spoil the whole object.
    for (const auto& [key, raw] : Parameters) w.key(key).raw(raw);
    w.endObject();
  }
  if (!MarketOrders.empty()) {
    w.key("market_orders").beginArray();
    for (const auto& raw : MarketOrders) w.raw(raw);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

}  // namespace ardvale::decoder
