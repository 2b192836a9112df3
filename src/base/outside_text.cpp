#include "base/outside_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace ardvale {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

bool isContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// nlohmann's texts begin with "[json.exception.<kind>.<id>] ".
std::string_view withoutExceptionTag(std::string_view text) {
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return text;
}

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Line and column of the character at `offset` (0-based) of `input`.
Position positionOf(std::string_view input, std::size_t offset) {
  Position at;
  for (char c : input.substr(0, std::min(offset, input.size()))) {
    if (c == '\n') {
      ++at.line;
      at.column = 1;
    } else if (!isContinuationByte(c)) {
      ++at.column;
    }
  }
  return at;
}

// The library's reason for a syntax error: what follows "parse error ...: ",
// up to the copy of the input that begins with "; last read: '".
std::string_view syntaxReason(std::string_view what) {
  what = withoutExceptionTag(what);
  if (auto colon = what.find(": "); colon != std::string_view::npos) what.remove_prefix(colon + 2);
  if (auto echo = what.find("; last read:"); echo != std::string_view::npos) {
    what = what.substr(0, echo);
  }
  return what;
}

}  // namespace

std::string boundedText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  bool roomForEllipsis = limit >= kEllipsis.size();
  std::size_t cut = roomForEllipsis ? limit - kEllipsis.size() : limit;
  while (cut > 0 && isContinuationByte(text[cut])) --cut;
  std::string out(text.substr(0, cut));
  if (roomForEllipsis) out += kEllipsis;
  return out;
}

std::string jsonErrorText(const std::exception& e, std::string_view input) {
  if (const auto* syntax = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    // `byte` counts from 1: the last character read.
    Position at = positionOf(input, syntax->byte > 0 ? syntax->byte - 1 : 0);
    return boundedText(fmt::format("parse error at line {}, column {}: {}", at.line, at.column,
                                   syntaxReason(e.what())));
  }
  std::string_view text = withoutExceptionTag(e.what());
  text = text.substr(0, text.find('\''));
  while (!text.empty() && (text.back() == ' ' || text.back() == ':')) text.remove_suffix(1);
  return boundedText(text);
}

}  // namespace ardvale
