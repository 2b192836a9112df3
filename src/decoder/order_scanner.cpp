#include "decoder/order_scanner.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/c_locale.h"
#include "base/json.h"
#include "base/string_runs.h"
#include "decoder/market_order.h"
#include "decoder/region.h"

namespace ardvale::decoder {
namespace {

constexpr std::string_view kLocationId = "LocationId";
constexpr std::string_view kLocationGlue = ",\"LocationId\":";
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

// Keys and values of an order are mostly a few to a few dozen bytes: too
// short to be worth a call to memcmp or memcpy, so they are compared and
// copied here eight bytes at a time, the last eight overlapping the ones
// before.
std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

std::uint32_t load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, 4);
  return word;
}

bool sameBytes(const char* a, const char* b, std::size_t n) {
  if (n < 8) {
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (load8(a + i) != load8(b + i)) return false;
  }
  return load8(a + n - 8) == load8(b + n - 8);
}

// Copies n bytes to `to`, which does not overlap `from`; returns their end.
char* copyBytes(char* to, const char* from, std::size_t n) {
  if (n > 64) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(to + i, from + i, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  return to + n;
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
  std::string copy(text);
  value = clocale::strtod(copy.c_str());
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
  result_ = &out;
  skipSpace();
  if (!at('{') || !this->order()) return false;
  skipSpace();
  // The tree's parser takes a NUL byte for the end of the text; so does the
  // scanner, so that both accept the same orders.
  return pos_ == in_.size() || in_[pos_] == '\0';
}

// Reads the order at pos_ (its opening brace) and lays it out in the result.
// An order whose members' leads are written as the last one's takes that
// one's shape; another is read again from its start by the general path, so
// no order is read more than twice.
bool OrderScanner::order() {
  std::size_t start = pos_;
  ++pos_;
  skipSpace();
  keys_.clear();
  values_.clear();
  switch (membersLikeLastOrder()) {
    case Read::Done:
      layOut(orderShape_, 0, values_, true, *result_);
      return true;
    case Read::Refused:
      return false;
    case Read::OtherKeys:
      break;
  }
  pos_ = start;
  members_.clear();
  values_.clear();
  return object(values_, 0);
}

// Reads the order's members, after its opening brace and blanks, as long as
// each one's lead (the text before its value: blanks, comma, key and colon)
// is written byte for byte as the last order's in its place: then the keys
// need neither decoding nor sorting. Each key is compared whole with its
// closing quote and the colon, so a key that only begins like the expected
// one differs from it.
OrderScanner::Read OrderScanner::membersLikeLastOrder() {
  const Shape& shape = orderShape_;
  const std::size_t count = shape.leadEnds.size();
  const std::size_t location =
      shape.slotHasLocation ? shape.placed[shape.locationSlot].member : count;
  members_.resize(count);
  const char* lead = shape.leads.data();
  for (std::size_t i = 0; i < count; ++i) {
    const char* const leadEnd = shape.leads.data() + shape.leadEnds[i];
    const auto length = static_cast<std::size_t>(leadEnd - lead);
    if (in_.size() - pos_ < length || !sameBytes(in_.data() + pos_, lead, length)) {
      return Read::OtherKeys;
    }
    lead = leadEnd;
    pos_ += length;
    skipSpace();
    std::size_t valueAt = pos_, outAt = values_.size();
    Kind kind;
    if (!value(values_, 1, kind)) return Read::Refused;
    Member& m = members_[i];  // after the value: nested objects may have moved it
    m.value = valueSlice(valueAt, values_, outAt);
    m.keepsLocation = i == location && keepsLocation(kind);
  }
  skipSpace();
  if (!at('}')) return Read::OtherKeys;
  ++pos_;
  return Read::Done;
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

// Reads the value at pos_. Strings without anything to rewrite, integers
// written as they are and literals stay in the input; only what is
// rewritten goes to `out`.
bool OrderScanner::value(std::string& out, int depth, Kind& kind) {
  kind = Kind::Other;
  if (pos_ >= in_.size()) return false;
  switch (in_[pos_]) {
    case '{':
      return object(out, depth);
    case '[':
      return array(out, depth);
    case '"': {
      if (!text()) return false;
      kind = Kind::String;
      if (!textVerbatim_) json::appendQuoted(out, text_);
      return true;
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      kind = Kind::Number;
      return number(out);
  }
}

// Where the value read from inputAt on is: in `out` from outAt on if it was
// rewritten (no rewritten value is empty), else in the input. Worked out
// here rather than handed back by value(), as a slice stored field by field
// and read back whole right away stalls the read.
OrderScanner::Slice OrderScanner::valueSlice(std::size_t inputAt, const std::string& out,
                                             std::size_t outAt) const {
  if (out.size() != outAt) {
    return {static_cast<std::uint32_t>(outAt), static_cast<std::uint32_t>(out.size() - outAt),
            false};
  }
  return {static_cast<std::uint32_t>(inputAt), static_cast<std::uint32_t>(pos_ - inputAt), true};
}

bool OrderScanner::literal(std::string_view word) {
  if (in_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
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
  if (plainInteger && integerDigits <= kVerbatimIntegerDigits) return true;
  double v;
  if (!toDouble(in_.substr(start, pos_ - start), v)) return false;
  auto shortest = json::formatDouble(v);
  if (!shortest) return false;
  out += *shortest;
  return true;
}

// Reads the string that starts at pos_ into text_: a view of the input when
// it holds no escape and no byte beyond ASCII, else of decoded_.
bool OrderScanner::text() {
  std::size_t start = ++pos_;
  textVerbatim_ = true;
  for (;; ++pos_) {
    pos_ = json::stringRunEnd<true>(in_, pos_);
    if (pos_ >= in_.size()) return false;
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      text_ = in_.substr(start, pos_++ - start);
      return true;
    }
    if (c < 0x20) return false;
    if (c == '\\' || c >= 0x80) break;
    textVerbatim_ = false;  // one of the bytes the writer escapes
  }
  textVerbatim_ = false;
  return decodeText(start);
}

// Goes on with the string from `start` on into decoded_, from its first
// escape or byte beyond ASCII at pos_. Bytes that are not UTF-8 and unpaired
// surrogate escapes become U+FFFD.
bool OrderScanner::decodeText(std::size_t start) {
  decoded_.assign(in_.substr(start, pos_ - start));
  for (;;) {
    std::size_t runEnd = json::stringRunEnd<true>(in_, pos_);
    decoded_.append(in_.substr(pos_, runEnd - pos_));
    pos_ = runEnd;
    if (pos_ >= in_.size()) return false;
    auto c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      text_ = decoded_;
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
    std::size_t valueAt = pos_, outAt = out.size();
    Kind kind;
    if (!value(out, depth, kind)) return false;
    if (out.size() == outAt) out.append(in_, valueAt, pos_ - valueAt);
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

// A string value of the order's own "LocationId" keeps it unless blank.
bool OrderScanner::keepsLocation(Kind kind) const {
  return kind == Kind::Number || (kind == Kind::String && !trimSpace(text_).empty());
}

// Members are read in the order written, each value rewritten into `out` or
// left in the input; closing the object lays them out sorted by key, the
// order itself in the result and a nested object in place of its members'
// values in `out`.
bool OrderScanner::object(std::string& out, int depth) {
  if (++depth > kMaxOrderDepth) return false;
  ++pos_;
  const bool top = depth == 1;
  std::size_t objectAt = out.size();
  std::size_t firstMember = members_.size();
  std::size_t keysAt = keys_.size();
  skipSpace();
  if (at('}')) {
    ++pos_;
    // Nothing to sort or place; only the order itself may get a location.
    if (!top) {
      out += "{}";
      return true;
    }
  } else {
    for (std::size_t afterValue = pos_;;) {
      skipSpace();
      if (!at('"') || !text()) return false;
      // Filled in place: a copy of it read back whole right after its fields
      // were written costs more than all of them.
      std::size_t member = members_.size();
      Member& added = members_.emplace_back();
      addKey(added);
      // Only the order's own location can keep its value.
      bool location = top && text_ == kLocationId;
      skipSpace();
      if (!at(':')) return false;
      ++pos_;
      skipSpace();
      std::size_t valueAt = pos_, outAt = out.size();
      Kind kind;
      if (!value(out, depth, kind)) return false;
      Member& m = members_[member];  // nested objects may have moved it
      m.value = valueSlice(valueAt, out, outAt);
      m.keepsLocation = location && keepsLocation(kind);
      m.leadAt = static_cast<std::uint32_t>(afterValue);
      m.leadLength = static_cast<std::uint32_t>(valueAt - afterValue);
      afterValue = pos_;
      skipSpace();
      if (at('}')) break;
      if (!at(',')) return false;
      ++pos_;
    }
    ++pos_;
  }
  if (top) {
    shapeOf(firstMember, true, orderShape_);
    layOut(orderShape_, firstMember, out, true, *result_);
  } else {
    if (nestedShapes_.size() < static_cast<std::size_t>(depth)) nestedShapes_.resize(depth);
    Shape& shape = nestedShapes_[depth - 1];
    if (!hasLeadsOf(firstMember, shape)) shapeOf(firstMember, false, shape);
    layOut(shape, firstMember, out, false, assembly_);
    out.resize(objectAt);
    out += assembly_;
  }
  members_.resize(firstMember);
  keys_.resize(keysAt);
  return true;
}

// Keeps the key just read (text_) decoded, for sorting, and as the writer
// quotes it, within its glue. The quoted text of a verbatim key is in the
// input, and holds its decoded bytes.
void OrderScanner::addKey(Member& m) {
  m.keyLength = static_cast<std::uint32_t>(text_.size());
  m.glueAt = static_cast<std::uint32_t>(keys_.size());
  if (textVerbatim_) {
    keys_ += ',';
    keys_.append(text_.data() - 1, text_.size() + 2);
    m.keyAt = m.glueAt + 2;
  } else {
    m.keyAt = m.glueAt;
    keys_ += text_;
    m.glueAt = static_cast<std::uint32_t>(keys_.size());
    keys_ += ',';
    json::appendQuoted(keys_, text_);
  }
  keys_ += ':';
  m.glueLength = static_cast<std::uint32_t>(keys_.size() - m.glueAt);
}

// Fills order_ with the object's members, counted from its first, in
// ascending byte order of their keys and only the last of equal keys.
void OrderScanner::sortMembers(std::size_t firstMember) {
  std::size_t count = members_.size() - firstMember;
  order_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) order_[i] = i;
  if (count < 2) return;
  const Member* m = members_.data() + firstMember;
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

// Makes `shape` that of the object whose members start at firstMember; for
// the order itself (`top`) with its location slot.
void OrderScanner::shapeOf(std::size_t firstMember, bool top, Shape& shape) {
  sortMembers(firstMember);
  const Member* m = members_.data() + firstMember;
  shape.placed.clear();
  shape.glue.clear();
  for (std::uint32_t i : order_) {
    shape.placed.push_back({i, static_cast<std::uint32_t>(shape.glue.size()), m[i].glueLength});
    shape.glue.append(keys_, m[i].glueAt, m[i].glueLength);
  }
  shape.leads.clear();
  shape.leadEnds.clear();
  for (std::size_t i = 0; i < members_.size() - firstMember; ++i) {
    shape.leads.append(in_, m[i].leadAt, m[i].leadLength);
    shape.leadEnds.push_back(static_cast<std::uint32_t>(shape.leads.size()));
  }
  if (!top) return;
  std::size_t slot = 0;
  while (slot < order_.size() && keyOf(firstMember + order_[slot]) < kLocationId) ++slot;
  shape.locationSlot = slot;
  shape.slotHasLocation = slot < order_.size() && keyOf(firstMember + order_[slot]) == kLocationId;
}

// Whether the members from firstMember on have the leads of `shape`, and so
// its layout: nested objects in a row mostly have the same keys.
bool OrderScanner::hasLeadsOf(std::size_t firstMember, const Shape& shape) const {
  const std::size_t count = members_.size() - firstMember;
  if (shape.leadEnds.size() != count) return false;
  const Member* m = members_.data() + firstMember;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t length = shape.leadEnds[i] - at;
    if (m[i].leadLength != length ||
        !sameBytes(in_.data() + m[i].leadAt, shape.leads.data() + at, length)) {
      return false;
    }
    at += length;
  }
  return true;
}

// Writes the object of `shape` whose members start at firstMember into `to`,
// their values being in the input or in `values`. For the order itself
// (`top`) the location goes in its slot, in place of the member of its key
// there unless that member keeps its own value.
void OrderScanner::layOut(const Shape& shape, std::size_t firstMember, std::string_view values,
                          bool top, std::string& to) const {
  const Member* m = members_.data() + firstMember;
  const std::size_t count = shape.placed.size();
  std::size_t locationSlot = std::string::npos;  // none
  bool replacesMember = false;
  if (top && !locationJson_.empty()) {
    replacesMember = shape.slotHasLocation;
    if (replacesMember && m[shape.placed[shape.locationSlot].member].keepsLocation) {
      replacesMember = false;
    } else {
      locationSlot = shape.locationSlot;
    }
  }

  std::size_t members = count, bytes = 0;
  for (const Shape::Placed& p : shape.placed) bytes += p.glueLength + m[p.member].value.length;
  if (locationSlot != std::string::npos) {
    bytes += kLocationGlue.size() + locationJson_.size();
    ++members;
    if (replacesMember) {
      const Shape::Placed& replaced = shape.placed[locationSlot];
      bytes -= replaced.glueLength + m[replaced.member].value.length;
      --members;
    }
  }
  // Each member's glue begins with a comma: the first one's becomes the
  // opening brace.
  to.resize(members == 0 ? 2 : bytes + 1);
  char* const begin = to.data();
  char* p = begin;
  auto put = [&](const char* from, std::size_t length) { p = copyBytes(p, from, length); };
  const char* const glue = shape.glue.data();
  for (std::size_t k = 0; k < count; ++k) {
    if (k == locationSlot) {
      put(kLocationGlue.data(), kLocationGlue.size());
      put(locationJson_.data(), locationJson_.size());
      if (replacesMember) continue;
    }
    const Shape::Placed& placed = shape.placed[k];
    const Slice& v = m[placed.member].value;
    put(glue + placed.glueAt, placed.glueLength);
    put((v.inInput ? in_.data() : values.data()) + v.at, v.length);
  }
  if (locationSlot == count) {
    put(kLocationGlue.data(), kLocationGlue.size());
    put(locationJson_.data(), locationJson_.size());
  }
  if (members == 0) *p++ = '{';
  *begin = '{';
  *p++ = '}';
  assert(p == begin + to.size());
}

}  // namespace ardvale::decoder
