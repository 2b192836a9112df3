// What the queue knows of the files in its folder. Counting the orders of
// every file for each report would read the whole folder after every
// delivery; instead each file's count is kept, keyed by name, size and
// modification time, so a file is read again only when it changes.
// Not thread-safe: the queue uses it under its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ardvale::delivery {

struct queueEntry {
  std::string name;
  bool statOK = false;  // size and mtime could be read
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
};

class queueFileIndex {
 public:
  // With `cacheCounts` false every count reads its file again.
  explicit queueFileIndex(bool cacheCounts = true) : cacheCounts_(cacheCounts) {}

  // The queued entries of `dir` (not folders, names ending in ".json"),
  // sorted by name in byte order; nullopt when the folder can't be listed.
  std::optional<std::vector<queueEntry>> list(const std::filesystem::path& dir);

  // The number of orders in the file, or nullopt when it can't be read or is
  // not a batch.
  std::optional<std::int64_t> observations(const std::filesystem::path& dir,
                                           const queueEntry& entry);

  // Records a count already known (the queue has just written or read the
  // file), so it need not be read for it.
  void remember(const queueEntry& entry, std::optional<std::int64_t> observations);

  // Size and mtime of one file in `dir`.
  static queueEntry stat(const std::filesystem::path& dir, const std::string& name);

 private:
  struct known {
    std::int64_t size;
    std::int64_t mtimeNs;
    std::optional<std::int64_t> observations;
  };
  bool cacheCounts_;
  std::map<std::string, known> known_;
};

}  // namespace ardvale::delivery
