// The one JSON writer of the program. Output rules:
// - compact, or indented by a fixed number of spaces per level;
// - members in the order written (callers sort maps by key bytes);
// - strings escape '"', '\\', control characters, '<' '>' '&' and
//   U+2028/U+2029; invalid UTF-8 becomes U+FFFD;
// - numbers in the shortest form that reads back the same, exponent form
//   only below 1e-6 or from 1e21 on; non-finite numbers are refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardvale::json {

// Shortest round-trip text of a double / of a float32 value, or nullopt when
// the value is NaN or infinite.
std::optional<std::string> formatDouble(double value);
std::optional<std::string> formatFloat32(float value);

// Appends `text` as a quoted JSON string.
void appendQuoted(std::string& out, std::string_view text);
std::string quote(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text` (1 to 4), or 0
// when its first byte does not begin one (or `text` is empty).
std::size_t utf8SequenceLength(std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string toValidUtf8(std::string_view text);

// Removes the white space between the tokens of a JSON text.
std::string compact(std::string_view raw);

class Writer {
 public:
  // indent 0: compact; otherwise that many spaces per level, ": " after keys.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& number(double value);   // refuses NaN and infinities
  Writer& float32(float value);   // float32 shortest form
  Writer& integer(std::int64_t value);
  Writer& unsignedInteger(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();
  // An already encoded JSON value, embedded compacted.
  Writer& raw(std::string_view json);
  // The same for a value that has not been checked: false, with the text
  // written so far no longer of use, when `json` is not one JSON value.
  bool checkedRaw(std::string_view json);

  // The first value that could not be written, or no error.
  const Error& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  // Writes a formatted number, or null and the error for a non-finite one.
  void writeNumber(std::optional<std::string> text, double value);
  void newline(std::size_t depth);
  void close(char bracket);

  struct Level {
    bool first = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
  Error error_;
};

}  // namespace ardvale::json
