/*
 * Scans JSON text by position: each skip function takes the index where something begins and
 * returns the index just past it, or nullopt if it is malformed. Walker handles containers with
 * its own stack of closing brackets and leaves strings, numbers and words to skipScalar. The same
 * walk serves skipValue and isValid, which only need positions, and appendCompacted, which passes
 * an output string to be filled on the way. A walk stops right after the value, so callers that
 * want a whole text check what follows it themselves.
 */
#include "base/json_check.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "base/string_runs.h"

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
  // The length test covers all six characters, so the reads below stay inside the text.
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
  // The run ends at a quote, a control character, a non-ASCII byte or a backslash, so the last two
  // branches below deal with a backslash only.
  while ((i = stringRunEnd<false>(text, i)) < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) {
      std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) return std::nullopt;
      i += length;
    } else if (i + 1 < text.size() && text[i + 1] != 'u') {
      if (std::string_view("\"\\/bfnrt").find(text[i + 1]) == std::string_view::npos) {
        return std::nullopt;
      }
      i += 2;
    } else {
      // A backslash at the very end of the text also lands here, and unicodeEscape refuses it for
      // want of six characters.
      long unit = unicodeEscape(text, i);
      // A low surrogate is valid only straight after a high one, which the block below consumes as
      // a pair, so one met here is unpaired.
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

// Needs at least one digit, which is what refuses "-", "1." and "1e".
Pos skipDigits(std::string_view text, std::size_t i) {
  if (i >= text.size() || !isDigit(text[i])) return std::nullopt;
  while (i < text.size() && isDigit(text[i])) ++i;
  return i;
}

Pos skipNumber(std::string_view text, std::size_t at) {
  std::size_t i = at;
  if (text[i] == '-') ++i;
  // A leading zero ends the integer part. In "01" the number stops before the 1, which the caller
  // then finds where a comma, a bracket or the end should be.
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
    // strtod needs a terminated string, hence the copy. 1e400 becomes infinite and is refused;
    // 1e-400 underflows to a finite value and passes.
    std::string number(text.substr(at, i - at));
    if (!std::isfinite(std::strtod(number.c_str(), nullptr))) return std::nullopt;
  }
  return i;
}

// `at` must be inside the text. The first character alone decides which kind of value is tried.
Pos skipScalar(std::string_view text, std::size_t at) {
  const char c = text[at];
  if (c == '"') return skipString(text, at);
  if (c == '-' || isDigit(c)) return skipNumber(text, at);
  for (std::string_view word : {"true", "false", "null"}) {
    // Only the word itself is matched; for "trueish" the caller stumbles over the rest.
    if (text.substr(at, word.size()) == word) return at + word.size();
  }
  return std::nullopt;
}

// Walks one JSON value. Given `out`, it also appends the value to it
// without the white space between its tokens.
class Walker {
 public:
  Walker(std::string_view text, std::string* out) : text_(text), out_(out) {}

  Pos value(std::size_t at) {
    // From here on, text_ from copied_ up to the current position is what out_ still lacks.
    copied_ = at;
    Pos end = walk(at);
    // Appends the last stretch, after the final white space. On failure out_ keeps what was
    // already appended, and appendCompacted removes it.
    if (end && out_) out_->append(text_.substr(copied_, *end - copied_));
    return end;
  }

 private:
  // Past the white space at `at`, which stays out of `out`.
  std::size_t space(std::size_t at) {
    std::size_t end = skipSpace(text_, at);
    if (out_ && end != at) {
      // For {"a" : 1} the blank before the colon appends {"a", the one after it appends the colon,
      // and value() adds 1} at the end.
      out_->append(text_.substr(copied_, at - copied_));
      copied_ = end;
    }
    return end;
  }

  // A member's key and colon; `at` is where the key should begin.
  Pos key(std::size_t at) {
    if (at >= text_.size() || text_[at] != '"') return std::nullopt;
    Pos end = skipString(text_, at);
    if (!end) return std::nullopt;
    std::size_t i = space(*end);
    if (i >= text_.size() || text_[i] != ':') return std::nullopt;
    return i + 1;
  }

  // Goes through the value in one loop, so deep nesting grows the string `open` and not the call
  // stack. For [{"a":1},2] `open` becomes ], then ]}, drops back to ] after the 1, and is empty
  // after the last bracket.
  Pos walk(std::size_t at) {
    std::string open;  // the brackets of the containers still open
    std::size_t i = at;
    while (true) {
      // A value begins here.
      i = space(i);
      if (i >= text_.size()) return std::nullopt;
      const char c = text_[i];
      if (c == '{' || c == '[') {
        const char close = c == '{' ? '}' : ']';
        i = space(i + 1);
        // Only here may a container close without a value. After a comma a value or key must
        // follow, so [1,] is refused.
        if (i < text_.size() && text_[i] == close) {
          ++i;
        } else {
          open.push_back(close);
          if (c == '{') {
            Pos afterKey = key(i);
            if (!afterKey) return std::nullopt;
            i = *afterKey;
          }
          // The container's first value is next, so the closing steps below must wait.
          continue;
        }
      } else {
        Pos end = skipScalar(text_, i);
        if (!end) return std::nullopt;
        i = *end;
      }
      // After a value: close what ends here, then expect the next value.
      while (!open.empty()) {
        i = space(i);
        if (i >= text_.size()) return std::nullopt;
        if (text_[i] == open.back()) {
          open.pop_back();
          ++i;
          // A closed container is itself a finished value, so its parent is checked next.
          continue;
        }
        if (text_[i] != ',') return std::nullopt;
        ++i;
        if (open.back() == '}') {
          Pos afterKey = key(space(i));
          if (!afterKey) return std::nullopt;
          i = *afterKey;
        }
        break;
      }
      if (open.empty()) return i;
    }
  }

  std::string_view text_;
  std::string* out_;
  std::size_t copied_ = 0;  // where the text not yet appended to out_ begins
};

}  // namespace

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) {
    ++at;
  }
  return at;
}

Pos skipValue(std::string_view text, std::size_t at) {
  return Walker(text, nullptr).value(at);
}

bool isValid(std::string_view text) {
  Pos end = skipValue(text, 0);
  return end && skipSpace(text, *end) == text.size();
}

bool appendCompacted(std::string& out, std::string_view text) {
  // `text` must not point into `out`, which can reallocate while the walk appends to it.
  const std::size_t size = out.size();
  Pos end = Walker(text, &out).value(0);
  if (end && skipSpace(text, *end) == text.size()) return true;
  out.resize(size);
  return false;
}

}  // namespace ardvale::json
