#include "core/scrub.h"

#include <algorithm>
#include <utility>

#include "build_settings.h"
#include "service/token_text.h"

namespace ardvale::core {
namespace {

constexpr std::string_view kTokenPrefix = build::kTokenPrefix;
// An empty or short prefix would turn ordinary words into "tokens".
static_assert(kTokenPrefix.size() == 3, "the token prefix is two letters and an underscore");

// Characters no token holds; a token ends before the first of them, before
// white space and before any character outside ASCII (a curly quote).
constexpr std::string_view kTokenEnd = "\"'&,;)]}<>`|*\\";

bool isAsciiLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the token prefix, in either case ("av_", "AV_"), is at text[at].
bool prefixAt(std::string_view text, std::size_t at) {
  if (text.size() - at < kTokenPrefix.size()) return false;
  for (std::size_t k = 0; k < kTokenPrefix.size(); ++k) {
    if (lowerAscii(text[at + k]) != lowerAscii(kTokenPrefix[k])) return false;
  }
  return true;
}

// Whether a prefix at text[at] begins a token rather than continuing a word
// ("nav_bar", "my_av_thing"): it must follow the text's start, a character
// other than an ASCII letter, digit or underscore, or a percent escape
// ("Bearer%20…", "token%3D…").
bool beginsToken(std::string_view text, std::size_t at) {
  if (at == 0) return true;
  const char before = text[at - 1];
  if (!isAsciiLetterOrDigit(before) && before != '_') return true;
  return at >= 3 && text[at - 3] == '%' && isHexDigit(text[at - 2]) && isHexDigit(before);
}

// The end of the token that begins at text[at].
std::size_t tokenEnd(std::string_view text, std::size_t at) {
  std::size_t end = at + kTokenPrefix.size();
  while (end < text.size()) {
    const char c = text[end];
    const bool printableAscii = c > ' ' && c < 0x7f;
    if (!printableAscii || kTokenEnd.find(c) != std::string_view::npos) break;
    ++end;
  }
  // A full stop at the end closes the sentence, not the token.
  while (end > at + kTokenPrefix.size() && text[end - 1] == '.') --end;
  return end;
}

void addOnce(std::vector<std::string>& found, std::string_view token) {
  if (std::find(found.begin(), found.end(), token) == found.end()) found.emplace_back(token);
}

}  // namespace

std::vector<std::string> sTokenPrefix(std::string_view text) {
  std::vector<std::string> found;
  std::size_t at = 0;
  while (at < text.size()) {
    if (prefixAt(text, at) && beginsToken(text, at)) {
      const std::size_t end = tokenEnd(text, at);
      addOnce(found, text.substr(at, end - at));
      at = end;
    } else {
      ++at;
    }
  }
  return found;
}

std::string scrubDiagnostic(std::string_view text) {
  std::vector<std::string> tokens = sTokenPrefix(text);
  std::string out(text);
  if (tokens.empty()) return out;
  // Longest first, so that a token that begins another one cannot leave the
  // longer one's tail behind.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& token : tokens) out = service::withoutToken(std::move(out), token);
  return out;
}

}  // namespace ardvale::core
