/*
 * Turns raw snapshot rows into a sorted list with one row per location, item and quality, or fails
 * at the first row out of bounds. Texts are normalised before they are checked and used as keys,
 * so rows that differ only in outer or repeated white space merge. One ordered map does both the
 * summing and the sorting.
 */
#include "delivery/snapshot_aggregate.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>
#include <tuple>

namespace ardvale::delivery {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimSpace(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The words of `text` joined by single blanks.
std::string collapseSpace(std::string_view text) {
  std::string out;
  bool inWord = false;
  for (char c : text) {
    if (isSpace(c)) {
      inWord = false;
      continue;
    }
    // A blank is written only ahead of a later word, so none is left at either end: "  Bank \t Tab
    // 1 " becomes "Bank Tab 1".
    if (!inWord && !out.empty()) out += ' ';
    inWord = true;
    out += c;
  }
  return out;
}

// The text in double quotes with backslash escapes for quotes, backslashes
// and control characters.
std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, don't compare as below 0x20 and get
  // escaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Ordered as the output is sorted: location, item, quality.
using rowKey = std::tuple<std::string, std::string, std::int64_t>;

}  // namespace

Result<std::vector<snapshotCount>> aggregateSnapshot(const std::vector<snapshotCount>& rows) {
  std::map<rowKey, std::int64_t> sums;
  for (const auto& row : rows) {
    std::string item = trimSpace(row.ItemID);
    std::string location = collapseSpace(row.Location);
    if (item.empty() || item.size() > kMaxItemIDBytes) {
      return fail(Error::New(fmt::format("item_id {} doesn't parse", jsonQuoted(item))));
    }
    // With each quantity at least 1, a sum only grows, so checking its upper bound below is
    // enough.
    if (row.Quantity < 1 || row.Quantity > kMaxQuantity) {
      return fail(Error::New(fmt::format("{}: quantity {} out of range", item, row.Quantity)));
    }
    if (row.Quality < 1 || row.Quality > 5) {
      return fail(Error::New(fmt::format("{}: quality {} out of range (1..5)", item, row.Quality)));
    }
    if (location.empty() || location.size() > kMaxLocationBytes) {
      return fail(Error::New(fmt::format("{}: a bank and tab location is required", item)));
    }
    std::int64_t& sum = sums[rowKey{location, item, row.Quality}];
    // A new key starts at 0. Both operands are at most 2147483647, so the 64-bit addition can't
    // overflow; 2147483000 + 700 gives 2147483700 and fails.
    if (sum + row.Quantity > kMaxQuantity) {
      return fail(
          Error::New(fmt::format("{} at {}: aggregate quantity out of range", item, location)));
    }
    sum += row.Quantity;
  }
  // The limit counts merged rows: 30000 input rows that merge into 20000 pass.
  if (sums.size() > kMaxSnapshotRows) {
    return fail(Error::New(
        fmt::format("snapshot has {} rows; maximum is {}", sums.size(), kMaxSnapshotRows)));
  }
  std::vector<snapshotCount> out;
  out.reserve(sums.size());
  for (const auto& [key, quantity] : sums) {
    const auto& [location, item, quality] = key;
    out.push_back({item, quantity, quality, location});
  }
  return out;
}

}  // namespace ardvale::delivery
