#include "decoder/order_tree.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/outside_text.h"
#include "decoder/market_order.h"
#include "decoder/region.h"

namespace ardvale::decoder {
namespace {

using nlohmann::json;

constexpr std::string_view kLocationId = "LocationId";

// The code unit of the four hex digits at `at`, when there are four.
std::optional<unsigned> hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  unsigned unit = 0;
  auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 4, unit, 16);
  if (ec != std::errc() || end != text.data() + at + 4) return std::nullopt;
  return unit;
}

bool isHighSurrogate(unsigned unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(unsigned unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// `text[at]` starts a \u escape. A surrogate escape that is not half of a
// pair becomes \ufffd in place (JSON allows it, the parser does not); returns
// the index of the escape's last character.
std::size_t replaceUnpairedSurrogate(std::string& text, std::size_t at) {
  auto unit = hexUnit(text, at + 2);
  if (!unit) return at + 1;  // malformed: left for the parser to refuse
  std::size_t last = at + 5;
  if (isHighSurrogate(*unit) && text.compare(last + 1, 2, "\\u") == 0) {
    auto next = hexUnit(text, last + 3);
    if (next && isLowSurrogate(*next)) return last + 6;
  }
  if (isHighSurrogate(*unit) || isLowSurrogate(*unit)) text.replace(at + 2, 4, "fffd");
  return last;
}

// One pass over an order's text before it is parsed: refuses nesting deeper
// than kMaxOrderDepth and mends unpaired surrogate escapes. Exact for every
// prefix the parser accepts, which is all that reaches the parser's stack.
// The parser takes a NUL byte for the end of the text, and so does this pass:
// what follows it is never parsed and must not refuse the order.
Error prepareOrderText(std::string& text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') break;
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\') {
        i = i + 1 < text.size() && text[i + 1] == 'u' ? replaceUnpairedSurrogate(text, i) : i + 1;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxOrderDepth) return Error::New("order nested too deeply");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return Error();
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
    case json::value_t::number_integer: {
      // The parser keeps integers from 0 up unsigned, so a signed zero was "-0".
      auto n = v.get<std::int64_t>();
      w.number(n == 0 ? -0.0 : static_cast<double>(n));
      break;
    }
    case json::value_t::number_unsigned: w.number(static_cast<double>(v.get<std::uint64_t>())); break;
    case json::value_t::number_float: w.number(v.get<double>()); break;
    default: w.null(); break;
  }
}

}  // namespace

Result<std::string> rewriteOrderThroughTree(std::string_view order, std::string_view location) {
  json parsed;
  std::string text = ardvale::json::toValidUtf8(order);
  if (Error err = prepareOrderText(text)) return fail(err);
  try {
    parsed = json::parse(text);  // no callback: the parser's callback mode is quadratic
  } catch (const std::exception& e) {
    return fail(Error::New(jsonErrorText(e, text)));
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
