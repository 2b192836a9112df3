// Differential check of the order scanner against the rewrite through a full
// JSON tree. Each input is tried twice with several locations: as an order
// text of its own, and as the recipe of a generated order (valid JSON with
// duplicate and escaped keys, awkward numbers and texts), so that both the
// refusals and the rewrites are compared. A difference traps:
// - the scanner must rewrite exactly the orders that the tree rewrites, byte
//   for byte, and refuse the others;
// - rewriteMarketOrder must give the tree's result, its error text included.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "decoder/market_order.h"
#include "decoder/order_scanner.h"
#include "decoder/order_tree.h"

namespace {

using namespace ardvale::decoder;

// Each order is compared under all six: the empty text, number-like texts with and without a sign,
// and one whose quotes need escaping inside a JSON string.
constexpr std::string_view kLocations[] = {"", "3005", "-0", "+12", "BLACKBANK-2311", "a<b&\"c\""};

// Bytes of the input, then zeros.
class Recipe {
 public:
  // Keeps the pointer without copying, so the input must outlive the recipe.
  Recipe(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // The zeros after the end are what stop the generators: a count read from them is 0, and value()
  // then chooses an empty text, so an exhausted recipe cannot nest any deeper.
  unsigned next() { return at_ < size_ ? data_[at_++] : 0; }
  bool done() const { return at_ >= size_; }
  template <std::size_t N>
  std::string_view pick(const std::string_view (&options)[N]) {
    // Spends one byte. An exhausted recipe gets the first entry, so the order of a table decides
    // what short inputs produce.
    return options[next() % N];
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

constexpr std::string_view kKeys[] = {R"("LocationId")",
                                      R"("Locati\u006fnId")",
                                      R"("Id")",
                                      R"("a")",
                                      R"("b")",
                                      R"("")",
                                      R"("A")",
                                      R"("aa")",
                                      "\"\xC3\xA9\"",
                                      R"("\u00e9")",
                                      R"("<")",
                                      R"("\ud800")",
                                      R"("\ud83d\ude00")",
                                      "\"\xFF\"",
                                      R"("\u2028")",
                                      R"(" ")",
                                      R"("a\u0000")",
                                      "\"\xF0\x9F\x98\x80\""};

constexpr std::string_view kTextPieces[] = {"x",
                                            "Lobby",
                                            " ",
                                            "\\n",
                                            "\\t",
                                            "\\u000b",
                                            "\\u0000",
                                            "\\ud83d",
                                            "\\ude00",
                                            "\\uD83D\\uDE00",
                                            "\xE2\x80\xA8",
                                            "\xC3\xA9",
                                            "\xFF",
                                            "\xE2\x80",
                                            "<>&",
                                            "\\\"",
                                            "\\/",
                                            "\\\\",
                                            "\\u2029",
                                            "\\u003c",
                                            "\\b\\f\\r",
                                            "\x7F",
                                            "\xED\xA0\x80",
                                            "\\ud800\\u0041"};

// Mostly values at the edges of number types: 9007199254740993 is the first whole number a double
// cannot hold, 18446744073709551615 and -9223372036854775808 are the 64-bit limits, each followed
// by its neighbour just outside, and 1e-400 is too small for a double.
constexpr std::string_view kNumbers[] = {"0",
                                         "-0",
                                         "1",
                                         "-1",
                                         "123456789012345",
                                         "1234567890123456",
                                         "9007199254740993",
                                         "18446744073709551615",
                                         "18446744073709551616",
                                         "-9223372036854775808",
                                         "-9223372036854775809",
                                         "1.5",
                                         "2.50",
                                         "1e21",
                                         "1e20",
                                         "1e-6",
                                         "1e-7",
                                         "1E+2",
                                         "0.1",
                                         "-0.0",
                                         "-0e5",
                                         "1e-400",
                                         "4.9e-324",
                                         "2.2250738585072014e-308",
                                         "1.7976931348623157e308",
                                         "123456789012345678901234567890",
                                         "0.000001234",
                                         "100000000000000000000",
                                         "5e-324"};

// The repeated empty entry makes no space the likeliest choice, 3 of 7, and the one an exhausted
// recipe gets.
constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};

void space(Recipe& r, std::string& out) {
  out += r.pick(kSpaces);
}

void text(Recipe& r, std::string& out) {
  out += '"';
  for (unsigned n = r.next() % 5; n > 0; --n) out += r.pick(kTextPieces);
  out += '"';
}

void number(Recipe& r, std::string& out) {
  // An odd byte takes a number from the table, an even one builds it below. If the input ends
  // right after this byte, the zeros give -1e-128.
  if (r.next() % 2) {
    out += r.pick(kNumbers);
    return;
  }
  // Digits from the input, with an optional fraction and exponent.
  if (r.next() % 3 == 0) out += '-';
  // The first digit is 1 to 9 because JSON allows no leading zero before further digits. With up
  // to 19 more, the whole part can exceed 64 bits.
  out += static_cast<char>('1' + r.next() % 9);
  for (unsigned n = r.next() % 20; n > 0; --n) out += static_cast<char>('0' + r.next() % 10);
  if (r.next() % 2) out += "." + std::to_string(r.next());
  // The exponent runs from -128 to 127, so with at most 20 whole digits the number stays within
  // the range of a double.
  if (r.next() % 3 == 0) out += "e" + std::to_string(static_cast<int>(r.next()) - 128);
}

// Declared ahead because members() and value() call each other.
void value(Recipe& r, std::string& out, int depth);

void members(Recipe& r, std::string& out, int depth) {
  out += '{';
  // Up to five members. Their keys are picked independently, which is how duplicates arise, also
  // under different spellings.
  for (unsigned n = r.next() % 6, i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    space(r, out);
    out += r.pick(kKeys);
    space(r, out);
    out += ':';
    space(r, out);
    value(r, out, depth + 1);
    space(r, out);
  }
  out += '}';
}

void value(Recipe& r, std::string& out, int depth) {
  // Past the nesting limit only when the input insists.
  bool mayNest = depth < 4 || (depth <= kMaxOrderDepth + 1 && r.next() == 255);
  // Without nesting the remainder stops at 5, so the object and array cases cannot be reached.
  // Depths below 4 nest freely and spend no extra byte; from 4 on, one byte must be 255 each time,
  // and beyond kMaxOrderDepth + 1 only plain values are left, which bounds the recursion.
  switch (r.next() % (mayNest ? 8 : 6)) {
    case 0:
    case 1:
      text(r, out);
      break;
    case 2:
    case 3:
      number(r, out);
      break;
    case 4:
      out += r.next() % 2 ? "true" : "false";
      break;
    case 5:
      out += "null";
      break;
    case 6:
      members(r, out, depth);
      break;
    default: {
      out += '[';
      for (unsigned n = r.next() % 4, i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        value(r, out, depth + 1);
      }
      out += ']';
    }
  }
}

// Printable bytes as they are, the others as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  // Unsigned, so that a byte such as C3 prints as \xC3 rather than as a sign-extended number.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

[[noreturn]] void differs(const char* what, std::string_view order, std::string_view location,
                          std::string_view got, std::string_view want) {
  // Zero bytes arrive here already written as \x00, so %s does not cut a text short at one.
  std::fprintf(stderr, "%s\n  order:    %s\n  location: %s\n  got:      %s\n  want:     %s\n", what,
               shown(order).c_str(), shown(location).c_str(), shown(got).c_str(),
               shown(want).c_str());
  __builtin_trap();
}

// Takes the tree's result as the reference and holds both the scanner and rewriteMarketOrder to
// it, for one order under each location.
void compare(std::string_view order) {
  // One scanner serves the whole run, so anything a previous order left behind in it that changes
  // a later result shows up as a difference.
  static OrderScanner scanner;
  std::string scanned;
  for (std::string_view location : kLocations) {
    auto want = rewriteOrderThroughTree(order, location);
    std::string_view wantText = want ? std::string_view(*want) : want.error().message();
    bool ok = scanner.rewrite(order, locationValue(location), scanned);
    // Acceptance is compared first, since the scanner's output means something only when both
    // sides rewrote the order.
    if (ok != want.has_value()) {
      differs(ok ? "scanner rewrote a refused order" : "scanner refused an order", order, location,
              ok ? scanned : "(refused)", wantText);
    }
    if (ok && scanned != *want) differs("rewrites differ", order, location, scanned, wantText);

    auto got = rewriteMarketOrder(order, location);
    std::string_view gotText = got ? std::string_view(*got) : got.error().message();
    // Both texts hold either the rewrite or the error message, so this one comparison covers both
    // outcomes.
    if (got.has_value() != want.has_value() || gotText != wantText) {
      differs("rewriteMarketOrder differs", order, location, gotText, wantText);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  compare(std::string_view(reinterpret_cast<const char*>(data), size));
  // Starts again at the first byte, so the same input serves as raw order text and as recipe.
  Recipe recipe(data, size);
  std::string generated;
  // A UTF-8 byte order mark goes in front for a quarter of the first byte's values. Empty input
  // reads 0 here and generates the mark followed by {}.
  if (recipe.next() % 4 == 0) generated += "\xEF\xBB\xBF";
  space(recipe, generated);
  members(recipe, generated, 0);
  space(recipe, generated);
  compare(generated);
  return 0;
}
