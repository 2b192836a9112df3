/*
 * Turns values into JSON text. Writer first calls beforeValue, which adds the comma and line break
 * owed at that point, and then appends the value to out_. The stack levels_ has one entry per open
 * container, and afterKey_ says that a key still waits for its value. Strings go through
 * appendQuoted, which steps along by utf8SequenceLength, and floating-point numbers through
 * formatShortest. The caller must pair keys with values and close what it opened, because Writer
 * does not check the nesting.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json_check.h"

namespace ardvale::json {
namespace {

// Lays out the shortest scientific digits of a number ("d.ddde±x") in the
// program's form: plain decimals for 1e-6 <= |v| < 1e21, else d.ddde±x.
template <class F>
std::optional<std::string> formatShortest(F value) {
  if (!std::isfinite(value)) return std::nullopt;
  // Zero is settled here because its magnitude is below 1e-6 and would otherwise come out in
  // exponent form.
  if (value == 0) return std::signbit(value) ? std::string("-0") : std::string("0");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  // 1234.5 arrives as 1.2345e+03 and leaves the digits 12345 and the exponent 3.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // atoi takes the sign and drops the leading zero, so -07 becomes -7 and 1.5e-07 is written as
  // 1.5e-7.
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // Thresholds compare in the value's own precision (1e-6f is just below 1e-6).
  F magnitude = std::fabs(value);

  std::string out = negative ? "-" : "";
  if (magnitude < F(1e-6) || magnitude >= F(1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    out += std::to_string(std::abs(exponent));
    return out;
  }
  int pointAt = exponent + 1;  // digits before the decimal point
  // 0.00123 has digits 123 and exponent -3, so pointAt is -2 and two zeros go between the point
  // and the digits.
  if (pointAt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-pointAt), '0');
    out += digits;
  } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    // 1500 has digits 15 and pointAt 4, so two zeros fill it up to the units place.
    out += digits;
    out.append(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    // 1234.5 has pointAt 4: four digits, the point, then the remaining 5.
    out.append(digits, 0, pointAt);
    out += '.';
    out.append(digits, pointAt);
  }
  return out;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // Some first bytes narrow the range of the second byte, which shuts out overlong forms,
  // surrogates and code points above U+10FFFF. Later bytes have the full range.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, and b(i) below must not read past it.
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

std::optional<std::string> formatDouble(double value) { return formatShortest(value); }
// Formatting in float precision keeps the text short: 0.1f gives 0.1, while the same value widened
// to double would give 0.10000000149011612.
std::optional<std::string> formatFloat32(float value) { return formatShortest(value); }

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8SequenceLength(text);
    // One byte is dropped per replacement, so a three-byte sequence cut after its second byte
    // becomes two U+FFFD. Going on at the next byte keeps any valid character that follows.
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    std::size_t n = utf8SequenceLength(text);
    if (n == 0) {
      out += kReplacement;
      n = 1;
    } else if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    } else if (n == 3 && text.substr(0, 2) == "\xE2\x80" &&
               (text[2] == '\xA8' || text[2] == '\xA9')) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the third byte tells them apart.
      out += text[2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

namespace {

// Appends `raw` without the blanks between its tokens, copying the runs
// between blanks whole.
void appendCompact(std::string& out, std::string_view raw) {
  bool inString = false;
  bool escaped = false;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string and the second of two backslashes does not escape what follows it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      out.append(raw.substr(runStart, i - runStart));
      // The next run starts after this blank. Several blanks in a row just append empty runs.
      runStart = i + 1;
    }
  }
  out.append(raw.substr(runStart));
}

}  // namespace

// Does not check the text: malformed input comes back malformed, less the blanks outside its
// strings.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  appendCompact(out, raw);
  return out;
}

void Writer::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  // key() has already written the comma and line break for the whole member, so its value adds
  // none.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.first) out_ += ',';
  level.first = false;
  // The number of open containers is the depth of their contents: 1 inside the outermost one,
  // which gives one indent.
  if (indent_ > 0) newline(levels_.size());
}

Writer& Writer::beginObject() {
  // Must come before the push, so that the comma is decided by the parent's level and not by the
  // new, empty one.
  beforeValue();
  out_ += '{';
  levels_.push_back({});
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  levels_.push_back({});
  return *this;
}

void Writer::close(char bracket) {
  // If first is still true, nothing was written inside, and the brackets stay together as {} or []
  // even when indenting.
  bool empty = levels_.empty() || levels_.back().first;
  if (!levels_.empty()) levels_.pop_back();
  // With the level already popped, the bracket lines up with the line that opened the container.
  if (indent_ > 0 && !empty) newline(levels_.size());
  out_ += bracket;
}

Writer& Writer::endObject() {
  close('}');
  return *this;
}

Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  beforeValue();
  appendQuoted(out_, name);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  beforeValue();
  appendQuoted(out_, text);
  return *this;
}

void Writer::writeNumber(std::optional<std::string> text, double value) {
  beforeValue();
  if (text) {
    out_ += *text;
    return;
  }
  // The null keeps the text well formed while error() reports the refusal. Later refusals do not
  // replace the first.
  out_ += "null";
  if (!error_) {
    error_ = Error::New(std::string("json: unsupported value: ") +
                        (std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf")));
  }
}

Writer& Writer::number(double value) {
  writeNumber(formatDouble(value), value);
  return *this;
}

Writer& Writer::float32(float value) {
  // The text is made from the float itself; the widened value serves only the error message.
  writeNumber(formatFloat32(value), value);
  return *this;
}

Writer& Writer::integer(std::int64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::unsignedInteger(std::uint64_t value) {
  beforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json) {
  beforeValue();
  appendCompact(out_, json);
  return *this;
}

bool Writer::checkedRaw(std::string_view json) {
  // The separator goes out before the check, and a failed appendCompacted takes back only its own
  // text, so a comma or a key without a value can remain in out_.
  beforeValue();
  return appendCompacted(out_, json);
}

}  // namespace ardvale::json
