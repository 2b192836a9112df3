#include "base/json_check.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json.h"

namespace ardvale::json {

namespace {

using Pos = std::optional<std::size_t>;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `at`, or -1.
long unicodeEscape(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    int digit = hexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// `at` is on the opening quote.
Pos skipString(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::nullopt;
    if (c < 0x80 && c != '\\') {
      ++i;
    } else if (c >= 0x80) {
      std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) return std::nullopt;
      i += length;
    } else if (i + 1 < text.size() && text[i + 1] != 'u') {
      if (std::string_view("\"\\/bfnrt").find(text[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      i += 2;
    } else {
      long unit = unicodeEscape(text, i);
      if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
      i += 6;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        long low = unicodeEscape(text, i);
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        i += 6;
      }
    }
  }
  return std::nullopt;
}

Pos skipDigits(std::string_view text, std::size_t i) {
  if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
  while (i < text.size() && isDigit(text[i])) ++i;
  return i;
}

Pos skipNumber(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else {
    Pos end = skipDigits(text, i);
    if (!end) return std::nullopt;
    i = *end;
  }
  const std::size_t integerEnd = i;
  if (i < text.size() && text[i] == '.') {
    Pos end = skipDigits(text, i + 1);
    if (!end) return std::nullopt;
    i = *end;
  }
  bool exponent = i < text.size() && (text[i] == 'e' || text[i] == 'E');
  if (exponent) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    Pos end = skipDigits(text, i);
    if (!end) return std::nullopt;
    i = *end;
  }
  // Only an exponent or 309 integer digits can take a number past the
  // largest double.
  if (exponent || integerEnd - at >= 309) {
    std::string number(text.substr(at, i - at));
    if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return std::nullopt;
  }
  return i;
}

Pos skipScalar(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '"') return skipString(text, at);
  if (c == '-' || isDigit(c)) return skipNumber(text, at);
  for (std::string_view word : {"true", "false", "null"}) {
    if (text.substr(at, word.size()) == word) return at + word.size();
  }
  return std::nullopt;
}

// A member's key and colon; `at` is where the key should begin.
Pos skipKey(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '"') return std::nullopt;
  Pos end = skipString(text, at);
  if (!end) return std::nullopt;
  std::size_t i = skipSpace(text, *end);
  if (i >= text.size() || text[i] != ':') return std::nullopt;
  return i + 1;
}

}  // namespace

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
    ++at;
  }
  return at;
}

Pos skipValue(std::string_view text, std::size_t at) {
  std::string open;  // the brackets of the containers still open
  std::size_t i = at;
  while (true) {
    // A value begins here.
    i = skipSpace(text, i);
    if (i >= text.size()) return std::nullopt;
    const char c = text[i];
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      i = skipSpace(text, i + 1);
      if (i < text.size() && text[i] == close) {
        ++i;
      } else {
        open.push_back(close);
        if (c == '{') {
          Pos afterKey = skipKey(text, i);
          if (!afterKey) return std::nullopt;
          i = *afterKey;
        }
        continue;
      }
    } else {
      Pos end = skipScalar(text, i);
      if (!end) return std::nullopt;
      i = *end;
    }
    // After a value: close what ends here, then expect the next value.
    while (!open.empty()) {
      i = skipSpace(text, i);
      if (i >= text.size()) return std::nullopt;
      if (text[i] == open.back()) {
        open.pop_back();
        ++i;
        continue;
      }
      if (text[i] != ',') return std::nullopt;
      ++i;
      if (open.back() == '}') {
        Pos afterKey = skipKey(text, skipSpace(text, i));
        if (!afterKey) return std::nullopt;
        i = *afterKey;
      }
      break;
    }
    if (open.empty()) return i;
  }
}

bool isValid(std::string_view text) {
  Pos end = skipValue(text, 0);
  return end && skipSpace(text, *end) == text.size();
}

}  // namespace ardvale::json
