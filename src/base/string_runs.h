// Finds where a run of JSON string bytes that need no attention ends, sixteen
// bytes at a time where SSE2 is there. Readers of JSON text spend most of
// their time in such runs.
#pragma once

#include <bit>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ardvale::json {

// The first position from `from` on that holds a quote, a backslash, a
// control character or a byte beyond ASCII, and with kWriterEscapes also
// '<', '>' or '&' (which the program's writer escapes); else the end of
// `text`.
template <bool kWriterEscapes>
inline std::size_t stringRunEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  // A signed compare below 0x20 also takes the bytes beyond ASCII; b|2 is
  // '>' only for '<' and '>', b|4 is '&' only for '"' and '&'.
  const __m128i space = _mm_set1_epi8(0x20), backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i two = _mm_set1_epi8(2), angle = _mm_set1_epi8('>');
  const __m128i four = _mm_set1_epi8(4), amp = _mm_set1_epi8('&');
  for (; text.size() - i >= 16; i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(b, space), _mm_cmpeq_epi8(b, backslash));
    if constexpr (kWriterEscapes) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(b, two), angle));
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(b, four), amp));
    } else {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(b, quote));
    }
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    if (kWriterEscapes && (c == '<' || c == '>' || c == '&')) break;
  }
  return i;
}

}  // namespace ardvale::json
