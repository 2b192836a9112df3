// Checking and aggregating the rows of one bank snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "capture/snapshot_count.h"

namespace ardvale::delivery {

using capture::snapshotCount;

inline constexpr std::size_t kMaxItemIDBytes = 60;
inline constexpr std::size_t kMaxLocationBytes = 120;
inline constexpr std::int64_t kMaxQuantity = 2'147'483'647;
inline constexpr std::size_t kMaxSnapshotRows = 25'000;

// Trims item identifiers, collapses the white space of locations, checks
// every row, sums quantities per (item, quality, location) and sorts the
// result by location, item and quality. Fails with the first bad row.
Result<std::vector<snapshotCount>> aggregateSnapshot(const std::vector<snapshotCount>& rows);

}  // namespace ardvale::delivery
