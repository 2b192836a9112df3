#include "decoder/order_scanner.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json.h"
#include "decoder/market_order.h"
#include "decoder/region.h"

namespace ardvale::decoder {
namespace {

constexpr std::string_view kLocationId = "LocationId";
constexpr std::string_view kQuotedLocationId = "\"LocationId\"";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Integers of up to 15 digits are exact doubles whose shortest form is the
// integer's own text (JSON allows no leading zeros; "-0" stays "-0").
constexpr int kVerbatimIntegerDigits = 15;

// Offsets into the output are 32 bits wide; escapes can grow a text sixfold.
constexpr std::size_t kMaxScannedOrder = std::size_t{64} << 20;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `at`, or -1.
long hexUnit(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    int d = hexDigit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

bool isHighSurrogate(long unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(long unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

void appendUtf8(std::string& out, long cp) {
  auto byte = [&](long b) { out += static_cast<char>(b); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | (cp >> 6));
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | (cp >> 12));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | (cp >> 18));
    byte(0x80 | ((cp >> 12) & 0x3F));
    byte(0x80 | ((cp >> 6) & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
}

// Bytes that end the quick run through a text: its end, escapes, bytes
// beyond ASCII, control characters and what the writer escapes besides.
constexpr auto kNoticeInText = [] {
  std::array<bool, 256> notice{};
  for (int c = 0; c < 256; ++c) {
    notice[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return notice;
}();

// Where the quick run through a text from `from` on ends: at the first byte
// that kNoticeInText marks, or at the end of `in`.
inline std::size_t quietRunEnd(std::string_view in, std::size_t from) {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin + from;
#if defined(__SSE2__)
  // Sixteen bytes at a time. A signed compare below 0x20 also takes the bytes
  // beyond ASCII; b|2 is '>' only for '<' and '>', b|4 is '&' only for '"'
  // and '&'.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i two = _mm_set1_epi8(2), angle = _mm_set1_epi8('>');
  const __m128i four = _mm_set1_epi8(4), amp = _mm_set1_epi8('&');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(b, space), _mm_cmpeq_epi8(b, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(b, two), angle));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_or_si128(b, four), amp));
    if (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) {
      return static_cast<std::size_t>(p - begin) + std::countr_zero(mask);
    }
  }
#endif
  while (p < end && !kNoticeInText[static_cast<unsigned char>(*p)]) ++p;
  return static_cast<std::size_t>(p - begin);
}

// The first eight bytes of a key as a big-endian number: comparing these
// orders most keys without comparing their bytes one by one.
std::uint64_t keyPrefix(std::string_view key) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix <<= 8;
    if (i < key.size()) prefix |= static_cast<unsigned char>(key[i]);
  }
  return prefix;
}

// A number's text as a double, false beyond a double's range. What from_chars
// reports out of range is read again by strtod in the "C" locale: it rounds
// an underflow as the parser does, and a desktop's decimal comma never
// misreads the text.
bool toDouble(std::string_view text, double& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size()) return true;
  if (ec != std::errc::result_out_of_range) return false;
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (cLocale == locale_t{}) return false;
  std::string copy(text);
  value = strtod_l(copy.c_str(), nullptr, cLocale);
  return std::isfinite(value);
}

}  // namespace

std::string locationValue(std::string_view location) {
  if (location.empty()) return {};
  if (isDecimalInt64(location)) return *json::formatDouble(std::stod(std::string(location)));
  return json::quote(location);
}

bool OrderScanner::rewrite(std::string_view order, std::string_view locationJson,
                           std::string& out) {
  if (order.size() > kMaxScannedOrder) return false;
  in_ = order;
  pos_ = order.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  locationJson_ = locationJson;
  members_.clear();
  keys_.clear();
  values_.clear();
  result_ = &out;
  skipSpace();
  if (!at('{') || !object(values_, 0)) return false;
  skipSpace();
  // The tree's parser takes a NUL byte for the end of the text; so does the
  // scanner, so that both accept the same orders.
  return pos_ == in_.size() || in_[pos_] == '\0';
}

// Tokens mostly follow each other without blanks.
void OrderScanner::skipSpace() {
  if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') return;
  skipBlanks();
}

void OrderScanner::skipBlanks() {
  while (pos_ < in_.size()) {
    char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

bool OrderScanner::value(std::string& out, int depth, Kind& kind) {
  kind = Kind::Other;
  if (pos_ >= in_.size()) return false;
  switch (in_[pos_]) {
    case '{':
      return object(out, depth);
    case '[':
      return array(out, depth);
    case '"': {
      Text t;
      if (!text(t)) return false;
      kind = Kind::String;
      lastText_ = t.decoded;
      if (t.verbatim) {
        out.append(t.decoded.data() - 1, t.decoded.size() + 2);  // with its quotes
      } else {
        json::appendQuoted(out, t.decoded);
      }
      return true;
    }
    case 't':
      return literal("true", out);
    case 'f':
      return literal("false", out);
    case 'n':
      return literal("null", out);
    default:
      kind = Kind::Number;
      return number(out);
  }
}

bool OrderScanner::literal(std::string_view word, std::string& out) {
  if (in_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  out += word;
  return true;
}

bool OrderScanner::number(std::string& out) {
  std::size_t start = pos_;
  if (at('-')) ++pos_;
  std::size_t digitsAt = pos_;
  if (at('0')) {
    ++pos_;
  } else if (pos_ < in_.size() && isDigit(in_[pos_])) {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  } else {
    return false;
  }
  std::size_t integerDigits = pos_ - digitsAt;
  bool plainInteger = true;
  if (at('.')) {
    plainInteger = false;
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (at('e') || at('E')) {
    plainInteger = false;
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return false;
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  std::string_view textOfNumber = in_.substr(start, pos_ - start);
  if (plainInteger && integerDigits <= kVerbatimIntegerDigits) {
    out += textOfNumber;
    return true;
  }
  double v;
  if (!toDouble(textOfNumber, v)) return false;
  auto shortest = json::formatDouble(v);
  if (!shortest) return false;
  out += *shortest;
  return true;
}

// Reads the string that starts at pos_. Its decoded bytes are a view of the
// input when it holds no escape and no byte beyond ASCII, else of decoded_.
bool OrderScanner::text(Text& t) {
  std::size_t start = ++pos_;
  t.verbatim = true;
  for (;; ++pos_) {
    pos_ = quietRunEnd(in_, pos_);
    if (pos_ >= in_.size()) return false;
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      t.decoded = in_.substr(start, pos_++ - start);
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\' || c >= 0x80) break;
    t.verbatim = false;  // one of the bytes the writer escapes
  }
  t.verbatim = false;
  return decodeText(t, start);
}

// Goes on with the string from `start` on into decoded_, from its first
// escape or byte beyond ASCII at pos_. Bytes that are not UTF-8 and unpaired
// surrogate escapes become U+FFFD.
bool OrderScanner::decodeText(Text& t, std::size_t start) {
  decoded_.assign(in_.substr(start, pos_ - start));
  for (;;) {
    std::size_t runEnd = quietRunEnd(in_, pos_);
    decoded_.append(in_.substr(pos_, runEnd - pos_));
    pos_ = runEnd;
    if (pos_ >= in_.size()) return false;
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      t.decoded = decoded_;
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\') {
      if (!escape()) return false;
    } else if (c < 0x80) {
      decoded_ += static_cast<char>(c);
      ++pos_;
    } else if (std::size_t n = json::utf8SequenceLength(in_.substr(pos_)); n == 0) {
      decoded_ += kReplacement;
      ++pos_;
    } else {
      decoded_.append(in_.substr(pos_, n));
      pos_ += n;
    }
  }
}

// Decodes the escape at pos_ (a backslash) into decoded_.
bool OrderScanner::escape() {
  if (pos_ + 1 >= in_.size()) return false;
  char c = in_[pos_ + 1];
  pos_ += 2;
  switch (c) {
    case '"':
      decoded_ += '"';
      return true;
    case '\\':
      decoded_ += '\\';
      return true;
    case '/':
      decoded_ += '/';
      return true;
    case 'b':
      decoded_ += '\b';
      return true;
    case 'f':
      decoded_ += '\f';
      return true;
    case 'n':
      decoded_ += '\n';
      return true;
    case 'r':
      decoded_ += '\r';
      return true;
    case 't':
      decoded_ += '\t';
      return true;
    case 'u':
      break;
    default:
      return false;
  }
  long unit = hexUnit(in_, pos_);
  if (unit < 0) return false;
  pos_ += 4;
  if (isHighSurrogate(unit) && in_.substr(pos_, 2) == "\\u") {
    long low = hexUnit(in_, pos_ + 2);
    if (isLowSurrogate(low)) {
      pos_ += 6;
      appendUtf8(decoded_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return true;
    }
  }
  if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
    decoded_ += kReplacement;
  } else {
    appendUtf8(decoded_, unit);
  }
  return true;
}

bool OrderScanner::array(std::string& out, int depth) {
  if (++depth > kMaxOrderDepth) return false;
  ++pos_;
  out += '[';
  skipSpace();
  if (at(']')) {
    ++pos_;
    out += ']';
    return true;
  }
  for (;;) {
    skipSpace();
    Kind kind;
    if (!value(out, depth, kind)) return false;
    skipSpace();
    if (at(']')) break;
    if (!at(',')) return false;
    ++pos_;
    out += ',';
  }
  ++pos_;
  out += ']';
  return true;
}

// Members are rewritten in the order read, each value straight into `out`;
// closing the object lays them out again sorted by key.
bool OrderScanner::object(std::string& out, int depth) {
  if (++depth > kMaxOrderDepth) return false;
  ++pos_;
  std::size_t objectAt = out.size();
  std::size_t firstMember = members_.size();
  std::size_t keysAt = keys_.size();
  skipSpace();
  if (at('}')) {
    ++pos_;
  } else {
    for (;;) {
      skipSpace();
      Text key;
      if (!at('"') || !text(key)) return false;
      // Filled in place: a copy of it read back whole right after its fields
      // were written costs more than all of them.
      std::size_t member = members_.size();
      addKey(members_.emplace_back(), key);
      // Only the order's own location can keep its value.
      bool location = depth == 1 && key.decoded == kLocationId;
      skipSpace();
      if (!at(':')) return false;
      ++pos_;
      skipSpace();
      std::size_t valueAt = out.size();
      Kind kind;
      if (!value(out, depth, kind)) return false;
      Member& m = members_[member];  // nested objects may have moved it
      m.valueAt = static_cast<std::uint32_t>(valueAt);
      m.valueLength = static_cast<std::uint32_t>(out.size() - valueAt);
      m.keepsLocation = location && (kind == Kind::Number ||
                                     (kind == Kind::String && !trimSpace(lastText_).empty()));
      skipSpace();
      if (at('}')) break;
      if (!at(',')) return false;
      ++pos_;
    }
    ++pos_;
  }
  closeObject(out, objectAt, firstMember, keysAt, depth == 1);
  members_.resize(firstMember);
  keys_.resize(keysAt);
  return true;
}

// Keeps the key decoded, for sorting, and as it is written. The quoted text
// of a verbatim key is in the input, and holds its decoded bytes.
void OrderScanner::addKey(Member& m, const Text& key) {
  m.keyLength = static_cast<std::uint32_t>(key.decoded.size());
  m.quotedAt = static_cast<std::uint32_t>(keys_.size());
  if (key.verbatim) {
    keys_.append(key.decoded.data() - 1, key.decoded.size() + 2);
    m.keyAt = m.quotedAt + 1;
  } else {
    keys_ += key.decoded;
    m.keyAt = m.quotedAt;
    m.quotedAt = static_cast<std::uint32_t>(keys_.size());
    json::appendQuoted(keys_, key.decoded);
  }
  m.quotedLength = static_cast<std::uint32_t>(keys_.size() - m.quotedAt);
}

// Fills order_ with the object's members, counted from its first, in
// ascending byte order of their keys and only the last of equal keys. An
// object with the keys of the last one sorted takes its order as it is.
void OrderScanner::sortMembers(std::size_t firstMember, std::size_t keysAt) {
  if (sameKeysAsLastSorted(firstMember, keysAt)) return;
  std::size_t count = members_.size() - firstMember;
  const Member* m = members_.data() + firstMember;
  lastKeys_.assign(keys_, keysAt);
  lastKeyLayout_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    lastKeyLayout_.push_back(m[i].keyAt - static_cast<std::uint32_t>(keysAt));
    lastKeyLayout_.push_back(m[i].keyLength);
  }
  order_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) order_[i] = i;
  if (count < 2) return;
  auto key = [&](std::uint32_t i) {
    return std::string_view(keys_).substr(m[i].keyAt, m[i].keyLength);
  };
  prefixes_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) prefixes_[i] = keyPrefix(key(i));
  const std::uint64_t* prefix = prefixes_.data();
  // Index breaks ties, so equal keys stay in the order read.
  std::sort(order_.begin(), order_.end(), [&](std::uint32_t a, std::uint32_t b) {
    if (prefix[a] != prefix[b]) return prefix[a] < prefix[b];
    int c = key(a).compare(key(b));
    return c < 0 || (c == 0 && a < b);
  });
  // Keep only the last member of each run of equal keys.
  std::size_t kept = 0;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::uint32_t a = order_[i], b = order_[i + 1];
    if (prefix[a] == prefix[b] && key(a) == key(b)) continue;
    order_[kept++] = a;
  }
  order_[kept++] = order_[count - 1];
  order_.resize(kept);
}

// Whether the object's decoded keys are those of the last object sorted,
// which order_ still holds sorted.
bool OrderScanner::sameKeysAsLastSorted(std::size_t firstMember, std::size_t keysAt) const {
  std::size_t count = members_.size() - firstMember;
  if (lastKeyLayout_.size() != 2 * count) return false;
  if (std::string_view(keys_).substr(keysAt) != lastKeys_) return false;
  const Member* m = members_.data() + firstMember;
  for (std::size_t i = 0; i < count; ++i) {
    if (m[i].keyAt - keysAt != lastKeyLayout_[2 * i] ||
        m[i].keyLength != lastKeyLayout_[2 * i + 1]) {
      return false;
    }
  }
  return true;
}

// Replaces the object's members in `out` (from objectAt on) by the object
// itself: members in ascending byte order of their keys, the last of equal
// keys winning, and for the order itself (`top`) the location rule applied.
void OrderScanner::closeObject(std::string& out, std::size_t objectAt, std::size_t firstMember,
                               std::size_t keysAt, bool top) {
  sortMembers(firstMember, keysAt);
  const Member* m = members_.data() + firstMember;

  // The location goes before the first key not below "LocationId", in place
  // of the member of that key unless that member keeps its own value.
  std::size_t locationSlot = std::string::npos;  // none
  bool replacesMember = false;
  if (top && !locationJson_.empty()) {
    std::size_t i = 0;
    while (i < order_.size() && keyOf(firstMember + order_[i]) < kLocationId) ++i;
    replacesMember = i < order_.size() && keyOf(firstMember + order_[i]) == kLocationId;
    if (replacesMember && m[order_[i]].keepsLocation) {
      replacesMember = false;
    } else {
      locationSlot = i;
    }
  }

  std::size_t members = order_.size(), bytes = 0;
  for (std::uint32_t i : order_) bytes += m[i].quotedLength + 1 + m[i].valueLength;
  if (locationSlot != std::string::npos) {
    bytes += kQuotedLocationId.size() + 1 + locationJson_.size();
    ++members;
    if (replacesMember) {
      const Member& replaced = m[order_[locationSlot]];
      bytes -= replaced.quotedLength + 1 + replaced.valueLength;
      --members;
    }
  }
  std::size_t size = 2 + bytes + (members > 0 ? members - 1 : 0);  // braces and commas

  // The order itself goes straight to the result; a nested object replaces
  // its members' values in `out`.
  std::string& to = top ? *result_ : assembly_;
  to.resize(size);
  char* p = to.data();
  char* const first = p + 1;
  *p++ = '{';
  auto member = [&](std::string_view quotedKey, std::string_view value) {
    if (p != first) *p++ = ',';
    std::memcpy(p, quotedKey.data(), quotedKey.size());
    p += quotedKey.size();
    *p++ = ':';
    std::memcpy(p, value.data(), value.size());
    p += value.size();
  };
  const char* keys = keys_.data();
  const char* values = out.data();
  for (std::size_t k = 0; k < order_.size(); ++k) {
    if (k == locationSlot) {
      member(kQuotedLocationId, locationJson_);
      if (replacesMember) continue;
    }
    const Member& mk = m[order_[k]];
    member({keys + mk.quotedAt, mk.quotedLength}, {values + mk.valueAt, mk.valueLength});
  }
  if (locationSlot == order_.size()) member(kQuotedLocationId, locationJson_);
  *p++ = '}';
  assert(p == to.data() + to.size());
  if (!top) {
    out.resize(objectAt);
    out += assembly_;
  }
}

}  // namespace ardvale::decoder
