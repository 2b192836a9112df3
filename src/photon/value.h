// The dynamic value model of Photon parameter tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ardvale::photon {

struct Value;

// A dictionary from value to value, in first-insertion order; a later equal
// key replaced the earlier entry's value.
using Dictionary = std::vector<std::pair<Value, Value>>;
// Members of a custom object or nested message, sorted by name.
using NamedRecord = std::vector<std::pair<std::string, Value>>;

// A parameter table: byte key -> value, sorted by key.
class ParameterTable {
 public:
  using Entries = std::vector<std::pair<std::uint8_t, Value>>;

  void set(std::uint8_t key, Value value);
  void reserve(std::size_t entries);
  void clear();
  // Empties the table like clear(), but first swaps the strings of its first
  // text array, if it has one, with `spare`: their buffers can then serve the
  // next table's texts.
  void clearKeepingTexts(std::vector<std::string>& spare);
  const Value* find(std::uint8_t key) const;
  bool empty() const;
  std::size_t size() const;
  Entries::const_iterator begin() const;
  Entries::const_iterator end() const;

 private:
  Entries entries_;
};

enum class Kind {
  Null,
  Boolean,
  Byte,
  Int16,
  Int32,
  Int64,
  Float32,
  Float64,
  Text,
  BooleanArray,
  ByteArray,
  Int16Array,
  Int32Array,
  Int64Array,
  Float32Array,
  Float64Array,
  TextArray,
  ValueArray,
  Dictionary,
  NamedRecord,
  ParameterTable,
};

struct Value {
  // Alternatives in the order of Kind.
  using Variant =
      std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::int32_t, std::int64_t,
                   float, double, std::string, std::vector<bool>, std::vector<std::uint8_t>,
                   std::vector<std::int16_t>, std::vector<std::int32_t>,
                   std::vector<std::int64_t>, std::vector<float>, std::vector<double>,
                   std::vector<std::string>, std::vector<Value>, Dictionary, NamedRecord,
                   ParameterTable>;

  Variant v;

  Value() = default;
  template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
             (!std::is_same_v<std::remove_cvref_t<T>, Value>)
  Value(T&& x) : v(std::forward<T>(x)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool isNull() const { return kind() == Kind::Null; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  const std::string* text() const { return get<std::string>(); }
  const std::vector<std::string>* textArray() const { return get<std::vector<std::string>>(); }
  // Any integer kind (byte, int16, int32, int64), widened.
  std::optional<std::int64_t> integer() const;
  // A record member by name, or null.
  const Value* member(std::string_view name) const;
};

inline void ParameterTable::reserve(std::size_t entries) { entries_.reserve(entries); }
inline void ParameterTable::clear() { entries_.clear(); }
inline bool ParameterTable::empty() const { return entries_.empty(); }
inline std::size_t ParameterTable::size() const { return entries_.size(); }
inline ParameterTable::Entries::const_iterator ParameterTable::begin() const {
  return entries_.begin();
}
inline ParameterTable::Entries::const_iterator ParameterTable::end() const {
  return entries_.end();
}

// Short name of a value's kind ("[]byte", "int32", ...).
std::string_view kindName(Kind kind);

// True for null and every scalar kind; false for arrays, dictionaries,
// records and parameter tables.
bool isComparable(const Value& value);

// Equality of comparable values: same kind and same value (NaN equals nothing).
bool sameKey(const Value& a, const Value& b);

}  // namespace ardvale::photon
