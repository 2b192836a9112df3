// A fresh look at a queue folder, to hold the index's picture against, and
// batches written the way other programs write them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "delivery/queue_file.h"
#include "delivery/queue_index.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace ardvale::delivery::testing {

namespace fs = std::filesystem;

// The folder as a fresh look at it finds it: queued names with their sizes
// and orders (0 for a file that is not a batch).
struct folderTruth {
  std::map<std::string, std::int64_t> sizes;
  std::int64_t totalBytes = 0;
  std::int64_t observations = 0;
};

inline folderTruth lookAt(const fs::path& dir) {
  folderTruth truth;
  for (const auto& item : fs::directory_iterator(dir)) {
    std::string name = platform::utf8FromPath(item.path().filename());
    if (!isQueuedName(name) || item.is_directory()) continue;
    auto size = static_cast<std::int64_t>(item.file_size());
    truth.sizes[name] = size;
    truth.totalBytes += size;
    auto batch = parseQueuedBatch(ardvale::testing::readFile(platform::utf8FromPath(item.path())));
    if (batch) truth.observations += static_cast<std::int64_t>(batch->Orders.size());
  }
  return truth;
}

inline void expectPictureOf(queueFolderIndex& index, const fs::path& dir) {
  ASSERT_TRUE(index.refresh());
  folderTruth truth = lookAt(dir);
  std::map<std::string, std::int64_t> sizes;
  for (const auto& [name, entry] : index.entries()) sizes[name] = entry.identity.size;
  EXPECT_EQ(sizes, truth.sizes);
  EXPECT_EQ(index.totalBytes(), truth.totalBytes);
  EXPECT_EQ(index.totalObservations(), truth.observations);
}

inline std::string batchWith(std::vector<std::string> orders) {
  return *encodeQueuedBatch({"id", "west", SysTime{}, std::move(orders)});
}

// Written as another program would: in place, not through a rename.
inline void writeInPlace(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string name(int n) {
  return fmt::format("{:020d}-b{}.json", n, n);
}

}  // namespace ardvale::delivery::testing
