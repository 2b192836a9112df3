// Windows: no watcher. The queue lists its folder on each pass instead, as it
// does wherever a watch cannot be had: the folder holds few files while the
// service is reachable, and a listing spares a thread and an overlapped
// directory handle per queue.
#include "platform/folder_watch.h"

namespace ardvale::platform {

Result<std::unique_ptr<folderWatch>> folderWatch::open(const std::filesystem::path&) {
  return fail(Error::New("folder watching is not used on Windows"));
}

folderWatch::~folderWatch() = default;

folderChanges folderWatch::take() { return {}; }

}  // namespace ardvale::platform
