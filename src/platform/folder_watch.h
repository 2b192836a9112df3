// The kernel's reports of changes to the entries of one folder, so that a
// program can keep a picture of the folder without listing it again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ardvale::platform {

// One entry of the folder that was created, written, renamed, deleted or had
// its attributes changed.
struct folderChange {
  std::string name;
  bool written = false;  // its content may differ (created or written in place)
};

struct folderChanges {
  std::vector<folderChange> entries;
  // Changes were lost (the kernel's buffer overflowed) or the folder itself
  // was moved or removed: the folder must be listed again.
  bool lost = false;
  // The watch has ended with the folder; a new one is needed after listing.
  bool ended = false;
};

class folderWatch {
 public:
  // Starts watching `dir`. Changes made before this call are not reported,
  // so a caller lists the folder after opening the watch.
  static Result<std::unique_ptr<folderWatch>> open(const std::filesystem::path& dir);
  ~folderWatch();
  folderWatch(const folderWatch&) = delete;
  folderWatch& operator=(const folderWatch&) = delete;

  // The changes reported since the last call; never blocks.
  folderChanges take();

 private:
  explicit folderWatch(int fd) : fd_(fd) {}
  int fd_;
  bool ended_ = false;
};

}  // namespace ardvale::platform
