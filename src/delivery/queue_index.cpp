/*
 * Keeps an in-memory map of the queued files in one folder, with running totals of their bytes and
 * orders. refresh() brings it up to date, by applying the changes a folder watch reports or by
 * listing the folder again; the other methods answer from the map or correct it after the queue's
 * own work. put, removed and setObservations adjust the totals and the set of uncounted names
 * together with the map. Order counts are filled in late: a file is read when its count is first
 * asked for, unless the queue has supplied the number.
 */
#include "delivery/queue_index.h"

#include <unordered_map>

#include "delivery/queue_file.h"
#include "platform/files.h"

namespace ardvale::delivery {

namespace {

using entryKind = platform::entryInfo::kind;

// What one entry of the folder is, and its identity when it is a file whose
// information can be read.
entryKind describe(const platform::entryInfo& info, queueEntry& entry) {
  // Otherwise statOK stays false: the entry adds no bytes to the total and never passes for an
  // unchanged file.
  if (info.what == entryKind::file && info.known) {
    entry.statOK = true;
    entry.identity = {info.fileID, info.size, info.modifiedNs, info.changedNs};
  }
  return info.what;
}

entryKind inspect(const std::filesystem::path& path, queueEntry& entry) {
  return describe(platform::inspectEntry(path), entry);
}

// The 0 of an unreadable or unparsable file is stored like any other count, so the file is not
// read again until its entry is replaced.
std::int64_t readObservations(const std::filesystem::path& path) {
  auto text = platform::readFileLimited(path, kMaxQueueFolderBytes);
  if (!text) return 0;
  auto batch = parseQueuedBatch(*text);
  if (!batch) return 0;
  return static_cast<std::int64_t>(batch->Orders.size());
}

}  // namespace

queueFolderIndex::queueFolderIndex(std::filesystem::path dir, bool watch)
    : dir_(std::move(dir)), useWatch_(watch) {}

bool queueFolderIndex::refresh() {
  if (watch_) {
    auto changes = watch_->take();
    // Changes that came with the end of the watch are still applied below; the next refresh finds
    // no watch, tries to open one and lists again.
    if (changes.ended) watch_.reset();
    if (listed_ && !changes.lost) {
      // A file written in many steps is reported many times; look at it once.
      std::unordered_map<std::string, bool> changed;
      // One report of a write among several is enough to mark the name as written.
      for (const auto& change : changes.entries) changed[change.name] |= change.written;
      for (const auto& [name, written] : changed) update(name, written);
      return true;
    }
  }
  // The watch goes first, so that nothing changed after the listing is missed.
  if (useWatch_ && !watch_) {
    if (auto opened = platform::folderWatch::open(dir_)) watch_ = std::move(*opened);
  }
  bool ok = relist();
  // Without a watch this stays false, which makes the next refresh list the folder again.
  listed_ = ok && watch_ != nullptr;
  return ok;
}

bool queueFolderIndex::relist() {
  std::map<std::string, queueEntry> before = std::move(entries_);
  entries_.clear();
  uncounted_.clear();
  totalBytes_ = 0;
  countedObservations_ = 0;

  // One pass gives every entry's identity: without a watch this runs at
  // every refresh, so it must not open each file.
  auto listed = platform::listFolder(dir_);
  if (!listed) return false;
  for (auto& [name, info] : *listed) {
    if (!isQueuedName(name)) continue;
    queueEntry entry;
    if (describe(info, entry) != entryKind::file) continue;
    // A file that is still the one counted before keeps what is known of it.
    auto old = before.find(name);
    // Both must have been read: two entries without file information hold the same all-zero
    // identity and would compare equal.
    if (old != before.end() && old->second.statOK && entry.statOK &&
        old->second.identity == entry.identity) {
      entry.observations = old->second.observations;
      entry.held = std::move(old->second.held);
    }
    put(name, entry);
  }
  return true;
}

void queueFolderIndex::update(const std::string& name, bool written) {
  if (!isQueuedName(name)) return;
  queueEntry entry;
  if (inspect(queuedFile(dir_, name), entry) != entryKind::file) {
    removed(name);
    return;
  }
  auto it = entries_.find(name);
  // A reported write replaces the entry even when the identity is equal, which drops its count and
  // held mark.
  if (it != entries_.end() && !written && it->second.statOK && entry.statOK &&
      it->second.identity == entry.identity) {
    return;  // the queue's own rename, or times touched without a change
  }
  put(name, entry);
}

void queueFolderIndex::put(const std::string& name, queueEntry entry) {
  // Taking the old entry out first keeps a replacement from counting twice: with a total of 1000
  // bytes, replacing 300 by 500 gives 1200.
  removed(name);
  if (entry.statOK) totalBytes_ += entry.identity.size;
  if (entry.observations) {
    countedObservations_ += *entry.observations;
  } else {
    uncounted_.insert(name);
  }
  entries_.emplace(name, entry);
}

void queueFolderIndex::removed(const std::string& name) {
  // An unknown name changes nothing, so a deletion may be noted by the queue and reported by the
  // watch as well.
  auto it = entries_.find(name);
  if (it == entries_.end()) return;
  if (it->second.statOK) totalBytes_ -= it->second.identity.size;
  if (it->second.observations) countedObservations_ -= *it->second.observations;
  uncounted_.erase(name);
  entries_.erase(it);
}

void queueFolderIndex::setObservations(const std::string& name, queueEntry& entry,
                                       std::int64_t count) {
  if (entry.observations) countedObservations_ -= *entry.observations;
  entry.observations = count;
  countedObservations_ += count;
  uncounted_.erase(name);
}

std::int64_t queueFolderIndex::observations(const std::string& name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return 0;
  if (!it->second.observations)
    setObservations(name, it->second, readObservations(queuedFile(dir_, name)));
  return *it->second.observations;
}

std::int64_t queueFolderIndex::totalObservations() {
  if (!uncounted_.empty()) {
    // Works on a copy, because observations() erases each name from uncounted_ as it counts it.
    std::vector<std::string> names(uncounted_.begin(), uncounted_.end());
    for (const auto& name : names) observations(name);
  }
  return countedObservations_;
}

void queueFolderIndex::added(const std::string& name, std::int64_t observations) {
  queueEntry entry;
  // Looks at the file after it was written, so that a later report of the queue's own rename finds
  // an equal identity and keeps the count.
  if (inspect(queuedFile(dir_, name), entry) != entryKind::file) return;
  entry.observations = observations;
  put(name, entry);
}

void queueFolderIndex::counted(const std::string& name, std::int64_t observations) {
  auto it = entries_.find(name);
  if (it != entries_.end()) setObservations(name, it->second, observations);
}

void queueFolderIndex::held(const std::string& name, const fileIdentity& identity,
                            heldBatch batch) {
  auto it = entries_.find(name);
  // The file may have been replaced since the worker read it; the region of the old content must
  // not stick to the new.
  if (it == entries_.end() || !it->second.statOK || !(it->second.identity == identity)) return;
  it->second.held = std::move(batch);
}

}  // namespace ardvale::delivery
