// Photon value encoding, as read here:
//
//   parameter table : count(varint32) { key:u8 type:u8 value }*
//   value           : by type code; scalars little-endian, counts and
//                     lengths as base-128 varints, texts length-prefixed
//   typed array     : code 64+e, count, then count elements of code e
//   dictionary      : keyType:u8 valueType:u8 count { [kt] key [vt] value }*
//   custom          : [type:u8] length(varint32) bytes
#include "photon/deserializer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <map>

namespace ardvale::photon {
namespace {

// An oversized count becomes 0 instead of being cut to the limit: 25,000 stands, 25,001 reads as
// 0. The varint is consumed either way, so reading goes on with the byte after it.
std::uint32_t readCount(Cursor& c) {
  std::uint32_t n = c.reader.varint32();
  return n > kMaxCount ? 0 : n;
}

// Undoes the zigzag mapping that keeps small negative numbers short: 0, 1, 2, 3 become 0, -1, 1,
// -2. For 3, `u >> 1` is 1 and the low bit turns into a mask of all ones, so the xor gives -2. A
// 32-bit input arrives zero-extended and its result always fits std::int32_t.
std::int64_t zigzag(std::uint64_t u) {
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

// Into `text`, reusing its buffer.
void readString(Cursor& c, std::string& text) {
  std::uint32_t length = c.reader.varint32();
  // A length beyond the input empties the text and consumes nothing more, so the next read starts
  // right after the length. Clearing matters because `text` may still hold an earlier message's
  // string.
  if (length == 0 || length > c.reader.remaining()) {
    text.clear();
    return;
  }
  auto bytes = c.reader.take(length);
  text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string readString(Cursor& c) {
  std::string text;
  readString(c, text);
  return text;
}

// Marker texts are made once: hostile input can ask for hundreds of
// thousands of them in one datagram.
const std::string& unknownType(std::uint8_t code) {
  static const std::array<std::string, 256> texts = [] {
    std::array<std::string, 256> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      char buf[40];
      std::snprintf(buf, sizeof buf, "ERROR - unknown type 0x%02X", static_cast<unsigned>(i));
      out[i] = buf;
    }
    return out;
  }();
  return texts[code];
}

// Depth guard for one nested read.
struct Nest {
  // The destructor gives the level back on every way out, early returns included. Depth 64 is
  // still read; 65 is too deep.
  explicit Nest(Cursor& c) : c(c) { ++c.depth; }
  ~Nest() { --c.depth; }
  bool tooDeep() const { return c.depth > kMaxDepth; }
  Cursor& c;
};

// Reads length and bytes into a record of `data` and `type`. The two forms differ when the length
// exceeds what is left: the full form returns null and leaves the bytes unread, the other takes
// the bytes there are. The length passes through readCount, so one above the limit counts as 0.
Value deserializeCustomPayload(Cursor& c, std::uint8_t customType, bool fullForm) {
  std::uint32_t length = readCount(c);
  if (length > c.reader.remaining() && fullForm) return Value();
  auto bytes = c.reader.take(length);
  NamedRecord record;
  record.emplace_back("data", std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  record.emplace_back("type", customType);
  return Value(std::move(record));
}

Value deserializeCustom(Cursor& c, std::uint8_t code) {
  // Code 19 is followed by a byte with the custom type; codes from 128 up hold the type
  // themselves, so 130 means custom type 2.
  if (code == 19) return deserializeCustomPayload(c, c.reader.u8(), true);
  return deserializeCustomPayload(c, static_cast<std::uint8_t>(code - 128), false);
}

// Orders comparable keys so equal keys of a dictionary can be found fast.
struct KeyLess {
  // Keys of different types are ordered by their variant index, so an int32 1 and an int64 1 stay
  // separate keys. Types without an ordering here compare as equivalent to each other, which is
  // why the dictionary reader replaces keys that are not comparable before it looks them up.
  bool operator()(const Value* a, const Value* b) const {
    if (a->v.index() != b->v.index()) return a->v.index() < b->v.index();
    return std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                        std::is_same_v<T, std::string>) {
            return x < std::get<T>(b->v);
          } else {
            return false;
          }
        },
        a->v);
  }
};

// Reads all entries first, then merges equal keys: the first occurrence fixes the position, the
// last one supplies the value. Entries 1:a, 2:b, 1:c end up as 1:c, 2:b.
Value deserializeDictionary(Cursor& c) {
  std::uint8_t keyType = c.reader.u8();
  std::uint8_t valueType = c.reader.u8();
  std::uint32_t count = readCount(c);
  Dictionary dict;
  std::map<const Value*, std::size_t, KeyLess> index;  // key -> entry
  // Entries are appended, so pointers into `dict` are only taken once it is
  // final; keys are kept aside while reading.
  std::vector<std::pair<Value, Value>> entries;
  // Entries may take no bytes at all, so the budget ends the reading too.
  for (std::uint32_t i = 0; i < count && !c.reader.atEnd() && !c.budgetSpent(); ++i) {
    // A declared type of 0 means that each entry carries its own type byte in front of the key or
    // value. The reads must stay in this order, because each one moves the shared cursor.
    std::uint8_t kt = keyType == 0 ? c.reader.u8() : keyType;
    Value key = deserialize(c, kt);
    std::uint8_t vt = valueType == 0 ? c.reader.u8() : valueType;
    Value value = deserialize(c, vt);
    // The entry number makes each replacement text different, so two such keys in one dictionary
    // do not merge into one.
    if (!isComparable(key)) {
      key = Value(std::string("UNHASHABLE_") + std::to_string(i) + "_" +
                  std::string(kindName(key.kind())));
    }
    entries.emplace_back(std::move(key), std::move(value));
  }
  // `index` keeps pointers to keys inside `dict`, so `dict` must not reallocate while it is
  // filled. It never outgrows this reservation, since each entry adds at most one element.
  dict.reserve(entries.size());
  for (auto& [key, value] : entries) {
    // NaN is unequal to itself, and under KeyLess it would look equivalent to every number of its
    // type. Such keys therefore bypass the index, and each one keeps an entry of its own.
    bool nan = (key.kind() == Kind::Float32 && *key.get<float>() != *key.get<float>()) ||
               (key.kind() == Kind::Float64 && *key.get<double>() != *key.get<double>());
    if (!nan) {
      auto it = index.find(&key);
      if (it != index.end()) {
        dict[it->second].second = std::move(value);
        continue;
      }
    }
    dict.emplace_back(std::move(key), std::move(value));
    if (!nan) index.emplace(&dict.back().first, dict.size() - 1);
  }
  return Value(std::move(dict));
}

template <class T>
std::vector<T> readFixedArray(Cursor& c, std::uint32_t count, std::size_t width) {
  std::vector<T> out;
  // Reserves for what the input can fill, not for what the count claims: with 10 bytes left and a
  // width of 4, room for at most 3. The result still has `count` elements, as reads past the end
  // give zeros.
  out.reserve(std::min<std::size_t>(count, c.reader.remaining() / width + 1));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t raw = c.reader.leUnsigned(width);
    if constexpr (std::is_same_v<T, float>) {
      out.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(raw)));
    } else if constexpr (std::is_same_v<T, double>) {
      out.push_back(std::bit_cast<double>(raw));
    } else {
      out.push_back(static_cast<T>(raw));
    }
  }
  return out;
}

Value deserializeTypedArray(Cursor& c, std::uint8_t elementCode) {
  std::uint32_t count = readCount(c);
  // The whole count is paid for before anything is allocated. A refusal also uses up the rest of
  // the budget, so later values of the same datagram read as null too. Elements read through
  // deserialize() are charged once more there, one by one.
  if (!c.spend(count)) return Value();
  switch (elementCode) {
    // Booleans are packed eight to a byte, lowest bit first. Ten of them take (10 + 7) / 8 = 2
    // bytes, and element 9 is bit 1 of the second byte. Elements whose byte is missing stay false.
    case 2: {
      std::vector<bool> out(count, false);
      auto bytes = c.reader.take((static_cast<std::size_t>(count) + 7) / 8);
      for (std::uint32_t i = 0; i < count && i / 8 < bytes.size(); ++i) {
        out[i] = (bytes[i / 8] >> (i % 8)) & 1;
      }
      return Value(std::move(out));
    }
    case 3: {
      auto bytes = c.reader.take(count);
      std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
      // Short input is padded with zeros, so the array has the announced length.
      out.resize(count, 0);
      return Value(std::move(out));
    }
    case 4: return Value(readFixedArray<std::int16_t>(c, count, 2));
    case 5: return Value(readFixedArray<float>(c, count, 4));
    case 6: return Value(readFixedArray<double>(c, count, 8));
    case 7: {
      std::vector<std::string> out;
      // Takes over the strings of an earlier message to reuse their buffers. No old text survives,
      // because readString assigns or clears every element after the resize.
      if (c.spareTexts) out.swap(*c.spareTexts);
      // Texts past the end of the input read as empty; the value budget
      // above bounds how many.
      out.resize(count);
      for (std::string& text : out) readString(c, text);
      return Value(std::move(out));
    }
    case 9: {
      std::vector<std::int32_t> out;
      for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(static_cast<std::int32_t>(zigzag(c.reader.varint32())));
      }
      return Value(std::move(out));
    }
    case 10: {
      std::vector<std::int64_t> out;
      for (std::uint32_t i = 0; i < count; ++i) out.push_back(zigzag(c.reader.varint64()));
      return Value(std::move(out));
    }
    case 19: {
      // One type byte serves the whole array; each element then has just its length and bytes.
      std::uint8_t customType = c.reader.u8();
      std::vector<Value> out;
      for (std::uint32_t i = 0; i < count; ++i) {
        out.push_back(deserializeCustomPayload(c, customType, true));
      }
      return Value(std::move(out));
    }
    case 20:
    case 21: {
      std::vector<Value> out;
      for (std::uint32_t i = 0; i < count; ++i) {
        // Dictionaries are read directly here, not through deserialize(), so the nesting level has
        // to be counted at this point. Without it, arrays of dictionaries inside each other would
        // recurse past the limit.
        Nest nest(c);
        out.push_back(nest.tooDeep() ? Value() : deserializeDictionary(c));
      }
      return Value(std::move(out));
    }
    default: {
      std::vector<Value> out;
      for (std::uint32_t i = 0; i < count; ++i) out.push_back(deserialize(c, elementCode));
      return Value(std::move(out));
    }
  }
}

// Every element brings its own type code. The vector is made at full size up front, so truncated
// input still gives `count` elements.
Value deserializeObjectArray(Cursor& c) {
  std::uint32_t count = readCount(c);
  if (!c.spend(count)) return Value();
  std::vector<Value> out(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (c.reader.atEnd()) break;  // no type code: the rest stay null
    std::uint8_t code = c.reader.u8();
    out[i] = deserialize(c, code);
  }
  return Value(std::move(out));
}

// One element code, placed after the count, applies to all elements. At the end of the input the
// loop goes on and adds whatever an empty read yields; the budget paid above limits how many.
Value deserializeNestedArray(Cursor& c) {
  std::uint32_t count = readCount(c);
  if (c.reader.atEnd()) return Value();
  std::uint8_t elementCode = c.reader.u8();
  if (!c.spend(count)) return Value();
  std::vector<Value> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(deserialize(c, elementCode));
  return Value(std::move(out));
}

Value deserializeOperationRequestInner(Cursor& c) {
  std::uint8_t code = c.reader.u8();
  NamedRecord record;
  record.emplace_back("operationCode", code);
  record.emplace_back("parameters", readParameterTable(c));
  return Value(std::move(record));
}

Value deserializeOperationResponseInner(Cursor& c) {
  // Three bytes are the least a response needs: one for the code and two for the return code.
  if (c.reader.remaining() < 3) return Value();
  std::uint8_t code = c.reader.u8();
  std::int16_t returnCode = c.reader.leI16();
  std::string debugMessage;
  if (!c.reader.atEnd()) {
    // The debug value is read whatever its type, to move the cursor to the parameter table; only a
    // text is kept.
    Value debug = deserialize(c, c.reader.u8());
    if (const auto* text = debug.text()) debugMessage = *text;
  }
  NamedRecord record;  // sorted by member name
  record.emplace_back("debugMessage", std::move(debugMessage));
  record.emplace_back("operationCode", code);
  record.emplace_back("parameters", readParameterTable(c));
  record.emplace_back("returnCode", returnCode);
  return Value(std::move(record));
}

Value deserializeEventDataInner(Cursor& c) {
  std::uint8_t code = c.reader.u8();
  NamedRecord record;
  record.emplace_back("code", code);
  record.emplace_back("parameters", readParameterTable(c));
  return Value(std::move(record));
}

// Codes 11 to 18 store a magnitude in one or two bytes and put the sign in the code: code 12 with
// byte 5 gives -5, code 14 with FF FF gives -65535. Codes 27 to 34 are complete values and read no
// bytes at all.
Value deserializeScalar(Cursor& c, std::uint8_t code) {
  ByteReader& r = c.reader;
  switch (code) {
    case 0:
    case 8: return Value();
    case 2: return Value(r.u8() != 0);
    case 3: return Value(r.u8());
    case 4: return Value(r.leI16());
    case 5: return Value(std::bit_cast<float>(r.leU32()));
    case 6: return Value(std::bit_cast<double>(r.leU64()));
    case 7: return Value(readString(c));
    case 9: return Value(static_cast<std::int32_t>(zigzag(r.varint32())));
    case 10: return Value(zigzag(r.varint64()));
    case 11: return Value(static_cast<std::int32_t>(r.u8()));
    case 12: return Value(-static_cast<std::int32_t>(r.u8()));
    case 13: return Value(static_cast<std::int32_t>(r.leU16()));
    case 14: return Value(-static_cast<std::int32_t>(r.leU16()));
    case 15: return Value(static_cast<std::int64_t>(r.u8()));
    case 16: return Value(-static_cast<std::int64_t>(r.u8()));
    case 17: return Value(static_cast<std::int64_t>(r.leU16()));
    case 18: return Value(-static_cast<std::int64_t>(r.leU16()));
    case 27: return Value(false);
    case 28: return Value(true);
    case 29: return Value(std::int16_t{0});
    case 30: return Value(std::int32_t{0});
    case 31: return Value(std::int64_t{0});
    case 32: return Value(0.0f);
    case 33: return Value(0.0);
    case 34: return Value(std::uint8_t{0});
    default: return Value(unknownType(code));
  }
}

}  // namespace

ParameterTable readParameterTable(Cursor& c) {
  ParameterTable table;
  readParameterTable(c, table);
  return table;
}

void readParameterTable(Cursor& c, ParameterTable& table) {
  table.clear();
  std::uint32_t count = readCount(c);
  // Every entry takes at least two bytes: a hostile count reserves no more
  // than the input could fill.
  table.reserve(std::min<std::size_t>(count, c.reader.remaining() / 2));
  // An entry cut off before its type code is dropped. One cut off after it is still set, with the
  // value that its type yields from empty input.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (c.reader.atEnd()) break;
    std::uint8_t key = c.reader.u8();
    if (c.reader.atEnd()) break;
    std::uint8_t code = c.reader.u8();
    table.set(key, deserialize(c, code));
  }
}

// The entry point of the recursion, and where budget and depth are enforced. A refused value
// returns null without consuming its bytes, so what follows is read from where that value would
// have begun.
Value deserialize(Cursor& c, std::uint8_t code) {
  if (!c.spend(1)) return Value();
  Nest nest(c);
  if (nest.tooDeep()) return Value();
  if (code >= 128) return deserializeCustom(c, code);
  // Subtracting 64 leaves the element code: 71 is an array of texts, code 7. Code 64 itself falls
  // through to the nested array below, and codes from 128 up were taken above.
  if (code >= 65) return deserializeTypedArray(c, static_cast<std::uint8_t>(code - 64));
  switch (code) {
    case 19: return deserializeCustom(c, code);
    case 20:
    case 21: return deserializeDictionary(c);
    case 23: return deserializeObjectArray(c);
    case 24: return deserializeOperationRequestInner(c);
    case 25: return deserializeOperationResponseInner(c);
    case 26: return deserializeEventDataInner(c);
    case 64: return deserializeNestedArray(c);
    default: return deserializeScalar(c, code);
  }
}

}  // namespace ardvale::photon
