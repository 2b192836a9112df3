// What the queue knows of the files in its folder: names in order, sizes,
// order counts and the total size. The picture follows the queue's own
// writes and deletions, and the kernel's reports of changes made by anyone
// else (another program, a user), so that keeping it up to date costs
// nothing per queued file. Where the kernel can't report changes, the folder
// is listed again on every refresh, and each file's count is kept keyed by
// its identity, size and times, so a file is read again only when it changes.
// Not thread-safe: the queue uses it under its own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "delivery/queue_file.h"
#include "platform/folder_watch.h"

namespace ardvale::delivery {

// What stat tells of one file; two equal identities are taken for the same
// content.
struct fileIdentity {
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  bool operator==(const fileIdentity&) const = default;
};

// What the worker needs to hold a batch back again without reading its file.
struct heldBatch {
  std::string region;
  SysTime capturedAt{};
};

struct queueEntry {
  bool statOK = false;  // the file information could be read
  fileIdentity identity;
  // The number of orders once the file has been counted (0 when it can't
  // be read or is not a batch); nullopt until then.
  std::optional<std::int64_t> observations;
  // Set once the worker has held this very file back for its region.
  std::optional<heldBatch> held;
};

class queueFolderIndex {
 public:
  // With `watch` false the folder is listed again on every refresh.
  explicit queueFolderIndex(std::filesystem::path dir, bool watch = true);

  // Brings the picture up to date with the folder. false when the folder
  // can't be listed (it may not exist yet); the picture is then empty.
  bool refresh();

  // The queued entries (not folders, names ending in ".json") in name order.
  const std::map<std::string, queueEntry>& entries() const { return entries_; }
  // The total size of the entries whose information could be read.
  std::int64_t totalBytes() const { return totalBytes_; }
  // The orders of every entry that can be read and parsed; reads only the
  // files not counted yet.
  std::int64_t totalObservations();
  // The orders of one entry (0 when it can't be read or parsed).
  std::int64_t observations(const std::string& name);

  // The queue wrote `name` itself with this many orders.
  void added(const std::string& name, std::int64_t observations);
  // The queue has read `name` and found this many orders.
  void counted(const std::string& name, std::int64_t observations);
  // The queue held `name` back for its region; remembered while the file
  // keeps `identity`.
  void held(const std::string& name, const fileIdentity& identity, heldBatch batch);
  // The queue deleted or renamed `name`.
  void removed(const std::string& name);

 private:
  bool relist();
  void update(const std::string& name, bool written);
  void put(const std::string& name, queueEntry entry);
  void setObservations(const std::string& name, queueEntry& entry, std::int64_t count);

  std::filesystem::path dir_;
  bool useWatch_;
  std::unique_ptr<platform::folderWatch> watch_;
  bool listed_ = false;  // the picture holds a listing that changes have kept current
  std::map<std::string, queueEntry> entries_;
  std::int64_t totalBytes_ = 0;
  std::int64_t countedObservations_ = 0;
  std::unordered_set<std::string> uncounted_;
};

}  // namespace ardvale::delivery
