// Owner-only files and folders, written so that a crash never leaves half a
// file behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ardvale::platform {

// The error returned by readFileLimited when the file does not exist.
const Error& errFileNotFound();

// Creates `dir` and any missing parents with mode 0700. Existing folders are
// left as they are.
Error makeOwnerDirs(const std::filesystem::path& dir);

// Replaces `path` whole with `data`, mode 0600: a temporary file in the same
// folder is written, flushed, renamed over `path`, and the folder flushed.
// On failure the previous file is untouched and no temporary file remains.
Error writeFileAtomic(const std::filesystem::path& path, std::string_view data);

// Creates `path` with `data` (mode 0600) only if no file of that name exists
// yet; true when this call created it, false when one was already there.
// Where the filesystem refuses hard links (FAT, exFAT, many FUSE and network
// mounts) the file is written in place, and removed again if that fails.
Result<bool> createFileExclusive(const std::filesystem::path& path, std::string_view data);

namespace detail {
// createFileExclusive with the call that links the finished file into place
// (link(2) there): returns 0, or -1 with errno set.
using linkCall = std::function<int(const char* from, const char* to)>;
Result<bool> createFileExclusiveWith(const std::filesystem::path& path, std::string_view data,
                                     const linkCall& link);
}  // namespace detail

// Reads a regular file of at most `maxBytes` bytes. errFileNotFound() when it
// does not exist; an error naming the limit when it is larger.
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes);

// A file that this program creates and writes from start to end: created
// owner-only, and only when nothing (not even a link) is at its path yet.
class NewFile {
 public:
  static Result<NewFile> create(const std::filesystem::path& path);
  NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = kNoHandle;
  }
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  // Appends all of `data`; `written` grows by what reached the file, also
  // when the write fails part-way.
  Error write(std::string_view data, std::size_t& written);
  // Closes the file, reporting what the system reports then.
  Error close();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  // A descriptor on Linux, a HANDLE on Windows.
  NewFile(std::intptr_t handle, std::filesystem::path path)
      : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_;
  std::filesystem::path path_;
};

// Removes the file at `path`. An error naming the path when it cannot, also
// when there is none.
Error removeFile(const std::filesystem::path& path);

// What the system tells of one folder entry without reading it.
struct entryInfo {
  enum class kind { absent, folder, file };
  kind what = kind::absent;
  // A link counts as what it points to; a broken one is a file whose
  // information could not be read (known false).
  bool known = false;
  std::uint64_t fileID = 0;  // the inode, or the volume's file index
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;  // the content's last change
  std::int64_t changedNs = 0;   // the last change of content or attributes
};
entryInfo inspectEntry(const std::filesystem::path& path);

// Every entry of the folder `dir` (not "." and ".."), with what inspectEntry
// tells of it, in one pass: on Windows the folder itself gives each entry's
// identity, so no entry is opened. An error naming the folder when it cannot
// be listed.
struct namedEntry {
  std::string name;  // UTF-8
  entryInfo info;
};
Result<std::vector<namedEntry>> listFolder(const std::filesystem::path& dir);

// An advisory lock that every program of this user takes on `path` (created
// owner-only when missing) before it changes a file they share. Blocks until
// the lock is free; released when the object goes.
class ExclusiveFileLock {
 public:
  static Result<ExclusiveFileLock> acquire(const std::filesystem::path& path);
  ExclusiveFileLock(ExclusiveFileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = kNoHandle;
  }
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;
  ExclusiveFileLock(const ExclusiveFileLock&) = delete;
  ~ExclusiveFileLock();

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  // The open lock file: a descriptor on Linux, a HANDLE on Windows.
  explicit ExclusiveFileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace ardvale::platform
