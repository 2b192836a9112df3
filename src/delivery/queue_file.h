// One queued market batch on disk: its JSON form, its file name and which
// names in the queue folder count as queued.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardvale::delivery {

using SysTime = std::chrono::system_clock::time_point;

// The most of one queue file that is ever read: the folder's own bound. A
// larger file cannot be a batch this program wrote and is left unread.
inline constexpr std::size_t kMaxQueueFolderBytes = 52'428'800;  // 50 MiB

// The content of one queue file; written with members in this order.
struct queuedMarketBatch {
  std::string BatchID;
  std::string Region;
  SysTime CapturedAt{};             // the zero time when the file has none
  std::vector<std::string> Orders;  // raw JSON values
};

// The compact JSON text of a batch, or an error when an order is not JSON.
Result<std::string> encodeQueuedBatch(const queuedMarketBatch& batch);

// Reads a queue file's text. Fails when it is not a JSON object of the
// batch's shape or "captured_at" is not RFC 3339 text. Empty "batch_id" or
// "region" parse; the caller decides what to do with them.
Result<queuedMarketBatch> parseQueuedBatch(std::string_view text);

// "%020d-%s.json": capture time in nanoseconds since 1970, then the id.
std::string queueFileName(SysTime capturedAt, std::string_view batchID);

// Names ending in exactly ".json" are queued batches.
bool isQueuedName(std::string_view name);

// The file of the queue folder `dir` whose name is the UTF-8 text `name`.
std::filesystem::path queuedFile(const std::filesystem::path& dir, std::string_view name);

// "market-queue" beside the configuration file, or relative to the working
// folder when the configuration folder is unknown.
std::filesystem::path defaultQueueDir();

}  // namespace ardvale::delivery
