/*
 * Keeps parameter tables as flat vectors ordered by key byte, and answers typed questions about
 * the variant inside a Value. Insertion and lookup run the same binary search, so lookup relies on
 * the order that insertion keeps. The kind questions rest on the variant's index cast to Kind, so
 * a new alternative must take the same position in both lists.
 */
#include "photon/value.h"

#include <algorithm>

namespace ardvale::photon {

void ParameterTable::set(std::uint8_t key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const auto& e, std::uint8_t k) { return e.first < k; });
  // The search stops at the first key that is not smaller, which may be a larger one or the end,
  // so both tests are needed.
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    // Inserting at the search position keeps the order: with keys 1, 5 and 9, key 7 lands before
    // 9. Later entries move, so pointers handed out earlier by find() no longer hold.
    entries_.emplace(it, key, std::move(value));
  }
}

void ParameterTable::clearKeepingTexts(std::vector<std::string>& spare) {
  for (auto& entry : entries_) {
    if (auto* texts = std::get_if<std::vector<std::string>>(&entry.second.v)) {
      spare.swap(*texts);
      // Only one array can be kept: a second swap would put the first one's strings back into the
      // table, where clear() destroys them.
      break;
    }
  }
  entries_.clear();
}

const Value* ParameterTable::find(std::uint8_t key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const auto& e, std::uint8_t k) { return e.first < k; });
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

std::optional<std::int64_t> Value::integer() const {
  switch (kind()) {
    case Kind::Byte: return *get<std::uint8_t>();
    case Kind::Int16: return *get<std::int16_t>();
    case Kind::Int32: return *get<std::int32_t>();
    // Each dereference holds because kind() has just named the alternative in the variant. Byte is
    // unsigned, so 200 widens to 200.
    case Kind::Int64: return *get<std::int64_t>();
    default: return std::nullopt;
  }
}

// A linear scan that gives null both for a value that is no record and for a name that is absent.
// The pointer refers into this value.
const Value* Value::member(std::string_view name) const {
  const auto* record = get<NamedRecord>();
  if (!record) return nullptr;
  for (const auto& [key, value] : *record) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Byte: return "byte";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Text: return "string";
    case Kind::BooleanArray: return "[]bool";
    case Kind::ByteArray: return "[]byte";
    case Kind::Int16Array: return "[]int16";
    case Kind::Int32Array: return "[]int32";
    case Kind::Int64Array: return "[]int64";
    case Kind::Float32Array: return "[]float32";
    case Kind::Float64Array: return "[]float64";
    case Kind::TextArray: return "[]string";
    case Kind::ValueArray: return "[]value";
    case Kind::Dictionary: return "dictionary";
    case Kind::NamedRecord: return "record";
    case Kind::ParameterTable: return "parameters";
  }
  return "unknown";
}

// Relies on the enumerators' order: Null and the scalars come first and Text is the last of them.
bool isComparable(const Value& value) { return value.kind() <= Kind::Text; }

bool sameKey(const Value& a, const Value& b) {
  // Kinds are not converted, so byte 1 and int32 1 differ. Equal indexes also guarantee that
  // std::get<T>(b.v) below finds its alternative.
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                             std::is_same_v<T, std::string>) {
          return x == std::get<T>(b.v);
        } else {
          // Arrays, dictionaries, records and tables do not even equal themselves here.
          return false;
        }
      },
      a.v);
}

}  // namespace ardvale::photon
