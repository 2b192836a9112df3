// Turns Photon-encoded bytes into values. Nothing here fails: truncated or
// damaged input yields zero values, empty arrays or marker texts, and every
// count is bounded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "photon/byte_reader.h"
#include "photon/value.h"

namespace ardvale::photon {

// Counts and lengths above this read as 0 (texts excepted).
inline constexpr std::uint32_t kMaxCount = 25'000;
// Values nested deeper than this read as null.
inline constexpr int kMaxDepth = 64;
// Values one datagram may produce, shared by all its messages (scalars and
// array elements alike); past it, values read as null. Five times the largest
// array a message may hold, yet it keeps one datagram's values to a few MiB
// and a few milliseconds even when it is made of zero-byte values.
inline constexpr std::size_t kValueBudget = 1u << 17;

// The values still to be had.
class ValueBudget {
 public:
  // Takes `n` values; false (and the budget spent) when fewer are left.
  bool spend(std::size_t n) {
    if (n > left_) {
      left_ = 0;
      return false;
    }
    left_ -= n;
    return true;
  }
  std::size_t left() const { return left_; }

 private:
  std::size_t left_ = kValueBudget;
};

// A read position over one message body, with the message's nesting depth
// and the value budget it spends from.
class Cursor {
 public:
  // Spends from `budget`, which other cursors may share.
  Cursor(std::span<const std::uint8_t> data, ValueBudget& budget)
      : reader(data), budget_(&budget) {}
  // The same, and reads text arrays into the strings of `spareTexts`.
  Cursor(std::span<const std::uint8_t> data, ValueBudget& budget,
         std::vector<std::string>* spareTexts)
      : reader(data), spareTexts(spareTexts), budget_(&budget) {}
  // Spends from a whole budget of its own.
  explicit Cursor(std::span<const std::uint8_t> data) : reader(data), budget_(&ownBudget_) {}
  // A cursor only borrows its bytes.
  explicit Cursor(std::vector<std::uint8_t>&&) = delete;
  Cursor(const Cursor&) = delete;  // `budget_` may point at `ownBudget_`
  Cursor& operator=(const Cursor&) = delete;

  ByteReader reader;
  int depth = 0;
  // Strings of an earlier message, when its reader keeps them: a text array
  // read here takes them and assigns its texts into their buffers.
  std::vector<std::string>* spareTexts = nullptr;

  bool spend(std::size_t n) { return budget_->spend(n); }
  bool budgetSpent() const { return budget_->left() == 0; }

 private:
  ValueBudget ownBudget_;
  ValueBudget* budget_;
};

ParameterTable readParameterTable(Cursor& cursor);
// The same into `table`, which is emptied first and keeps its room, so that
// a caller that reads table after table allocates no entries for each.
void readParameterTable(Cursor& cursor, ParameterTable& table);
Value deserialize(Cursor& cursor, std::uint8_t typeCode);

}  // namespace ardvale::photon
