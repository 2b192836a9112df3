#include "decoder/market_order.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "decoder/region.h"

namespace ardvale::decoder {
namespace {

using nlohmann::json;

constexpr std::string_view kLocationId = "LocationId";

// The parser's reason without the library's "[json.exception...] " tag.
std::string reasonOf(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

bool hasOwnLocation(const json& order) {
  auto it = order.find(kLocationId);
  if (it == order.end()) return false;
  if (it->is_number()) return true;
  return it->is_string() && !trimSpace(it->get_ref<const std::string&>()).empty();
}

void write(ardvale::json::Writer& w, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      w.beginObject();
      for (const auto& [key, member] : v.items()) {  // std::map: byte order of keys
        w.key(key);
        write(w, member);
      }
      w.endObject();
      break;
    case json::value_t::array:
      w.beginArray();
      for (const auto& element : v) write(w, element);
      w.endArray();
      break;
    case json::value_t::string: w.string(v.get_ref<const std::string&>()); break;
    case json::value_t::boolean: w.boolean(v.get<bool>()); break;
    case json::value_t::number_integer: w.number(static_cast<double>(v.get<std::int64_t>())); break;
    case json::value_t::number_unsigned: w.number(static_cast<double>(v.get<std::uint64_t>())); break;
    case json::value_t::number_float: w.number(v.get<double>()); break;
    default: w.null(); break;
  }
}

}  // namespace

Result<std::string> rewriteMarketOrder(std::string_view order, std::string_view location) {
  json parsed;
  try {
    std::string text = ardvale::json::toValidUtf8(order);
    bool tooDeep = false;
    parsed = json::parse(text, [&](int depth, json::parse_event_t, json&) {
      if (depth > kMaxOrderDepth) tooDeep = true;
      return !tooDeep;
    });
    if (tooDeep) return fail(Error::New("order nested too deeply"));
  } catch (const std::exception& e) {
    return fail(Error::New(reasonOf(e)));
  }
  if (!parsed.is_object()) return fail(Error::New("order is not a JSON object"));

  if (!hasOwnLocation(parsed) && !location.empty()) {
    if (isDecimalInt64(location)) {
      parsed[std::string(kLocationId)] = std::stod(std::string(location));
    } else {
      parsed[std::string(kLocationId)] = std::string(location);
    }
  }

  ardvale::json::Writer w;
  write(w, parsed);
  if (w.error()) return fail(w.error());
  return w.take();
}

}  // namespace ardvale::decoder
