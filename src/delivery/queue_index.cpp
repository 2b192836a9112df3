#include "delivery/queue_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "delivery/queue_file.h"
#include "platform/files.h"

namespace ardvale::delivery {

queueEntry queueFileIndex::stat(const std::filesystem::path& dir, const std::string& name) {
  queueEntry entry{name};
  struct ::stat st {};
  if (::stat((dir / name).c_str(), &st) == 0) {
    entry.statOK = true;
    entry.size = st.st_size;
    entry.mtimeNs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return entry;
}

std::optional<std::vector<queueEntry>> queueFileIndex::list(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<queueEntry> entries;
  for (const auto& item : it) {
    std::string name = item.path().filename().string();
    if (!isQueuedName(name)) continue;
    std::error_code typeErr;
    if (item.is_directory(typeErr)) continue;
    entries.push_back(stat(dir, name));
  }
  std::sort(entries.begin(), entries.end(),
            [](const queueEntry& a, const queueEntry& b) { return a.name < b.name; });

  // Forget files that are gone, so the index never outgrows the folder.
  std::unordered_set<std::string_view> present;
  for (const auto& e : entries) present.insert(e.name);
  std::erase_if(known_, [&](const auto& kv) { return !present.contains(kv.first); });
  return entries;
}

std::optional<std::int64_t> queueFileIndex::observations(const std::filesystem::path& dir,
                                                         const queueEntry& entry) {
  if (cacheCounts_ && entry.statOK) {
    auto it = known_.find(entry.name);
    if (it != known_.end() && it->second.size == entry.size &&
        it->second.mtimeNs == entry.mtimeNs) {
      return it->second.observations;
    }
  }
  std::optional<std::int64_t> count;
  if (auto text = platform::readFileLimited(dir / entry.name, kMaxQueueFolderBytes)) {
    if (auto batch = parseQueuedBatch(*text)) {
      count = static_cast<std::int64_t>(batch->Orders.size());
    }
  }
  remember(entry, count);
  return count;
}

void queueFileIndex::remember(const queueEntry& entry, std::optional<std::int64_t> observations) {
  if (!cacheCounts_ || !entry.statOK) return;
  known_[entry.name] = known{entry.size, entry.mtimeNs, observations};
}

}  // namespace ardvale::delivery
