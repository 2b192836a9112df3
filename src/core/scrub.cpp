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

// Taken off both ends of a word before it is judged.
constexpr std::string_view kWordPunctuation = "\"',.;";
// A token inside a word starts right after one of these...
constexpr std::string_view kEmbeddedStart = "=:([{<\"'/";
// ...and ends before one of these.
constexpr std::string_view kEmbeddedEnd = "\"'&,;)]}>";

// The length of the white-space character that starts at text[i], or 0.
// ASCII white space and the Unicode white space characters, in UTF-8.
std::size_t spaceLengthAt(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) {
    return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u;
  };
  const unsigned c = byte(i);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (byte(i + 1) == 0x85 || byte(i + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && byte(i + 1) == 0x9A && byte(i + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && byte(i + 1) == 0x80) {
    const unsigned d = byte(i + 2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && byte(i + 1) == 0x81 && byte(i + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && byte(i + 1) == 0x80 && byte(i + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The words of `text`, split at runs of white space.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (std::size_t space = spaceLengthAt(text, i)) {
      if (i > start) out.push_back(text.substr(start, i - start));
      i += space;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && kWordPunctuation.find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return s;
}

std::string_view trimBoth(std::string_view s) {
  while (!s.empty() && kWordPunctuation.find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
  }
  return trimEnd(s);
}

bool isToken(std::string_view candidate) {
  return candidate.size() >= 3 && candidate.starts_with(kTokenPrefix);
}

void addOnce(std::vector<std::string>& found, std::string_view token) {
  if (std::find(found.begin(), found.end(), token) == found.end()) found.emplace_back(token);
}

}  // namespace

std::vector<std::string> sTokenPrefix(std::string_view text) {
  std::vector<std::string> found;
  for (std::string_view word : words(text)) {
    if (std::string_view whole = trimBoth(word); isToken(whole)) addOnce(found, whole);

    for (std::size_t at = word.find(kTokenPrefix, 1); at != std::string_view::npos;
         at = word.find(kTokenPrefix, at + 1)) {
      if (kEmbeddedStart.find(word[at - 1]) == std::string_view::npos) continue;
      std::string_view rest = word.substr(at);
      std::size_t end = rest.find_first_of(kEmbeddedEnd, kTokenPrefix.size());
      if (std::string_view token = trimEnd(rest.substr(0, end)); isToken(token)) {
        addOnce(found, token);
      }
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
