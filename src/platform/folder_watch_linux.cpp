/*
 * Watches one folder through a non-blocking inotify descriptor, which the object owns from open()
 * to its destructor. take() drains the waiting events into a list of entry names, without merging
 * repeats. Lost events and the end of the folder are passed on as flags, and the end is remembered
 * for later calls.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_watch.h"

namespace ardvale::platform {

namespace {

constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;
// The kernel sends IN_UNMOUNT and IN_IGNORED unasked, so open() does not request them.
constexpr std::uint32_t kFolderEnded = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

}  // namespace

Result<std::unique_ptr<folderWatch>> folderWatch::open(const std::filesystem::path& dir) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0)
    return fail(Error::New(fmt::format("watch {}: {}", dir.string(), std::strerror(errno))));
  if (::inotify_add_watch(
          fd, dir.c_str(),
          kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK) < 0) {
    // close() may change errno, so it is kept for the message.
    int err = errno;
    ::close(fd);
    return fail(Error::New(fmt::format("watch {}: {}", dir.string(), std::strerror(err))));
  }
  return std::unique_ptr<folderWatch>(new folderWatch(fd));
}

folderWatch::~folderWatch() {
  ::close(fd_);
}

folderChanges folderWatch::take() {
  folderChanges changes;
  changes.ended = ended_;
  // Room for many events at once; the kernel never splits one event.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more is waiting
    std::size_t at = 0;
    while (at + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      std::size_t size = sizeof(inotify_event) + event->len;
      if (at + size > static_cast<std::size_t>(n)) break;
      at += size;
      if (event->mask & IN_Q_OVERFLOW) changes.lost = true;
      if (event->mask & kFolderEnded) {
        changes.lost = true;
        // Kept in the object too, so every later take() reports the end again.
        changes.ended = ended_ = true;
      }
      // Events about the folder itself carry no name.
      if (event->len == 0 || !(event->mask & kEntryEvents)) continue;
      // The name is padded with NULs up to `len`.
      std::string name(event->name, strnlen(event->name, event->len));
      // A rename, deletion or attribute change alone leaves this false.
      bool written = (event->mask & (IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE)) != 0;
      changes.entries.push_back({std::move(name), written});
    }
  }
  return changes;
}

}  // namespace ardvale::platform
