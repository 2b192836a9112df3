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
// Values one message may produce (scalars and array elements alike); past
// it, values read as null. Keeps one message's values to a few tens of MiB
// even when it is made of zero-byte values.
inline constexpr std::size_t kValueBudget = 1u << 19;

// A read position over one message body, with the message's nesting depth
// and remaining value budget.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> data) : reader(data) {}
  // A cursor only borrows its bytes.
  explicit Cursor(std::vector<std::uint8_t>&&) = delete;

  ByteReader reader;
  int depth = 0;
  std::size_t budget = kValueBudget;

  // Takes `n` values from the budget; false (and the budget spent) when fewer
  // are left.
  bool spend(std::size_t n) {
    if (n > budget) {
      budget = 0;
      return false;
    }
    budget -= n;
    return true;
  }
};

ParameterTable readParameterTable(Cursor& cursor);
Value deserialize(Cursor& cursor, std::uint8_t typeCode);

}  // namespace ardvale::photon
