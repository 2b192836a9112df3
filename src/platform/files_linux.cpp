/*
 * Implements the owner-only file operations on POSIX calls. Whole-file writes go to a randomly
 * named temporary file in the target's folder, are flushed, and then take the final name by rename
 * or, when nothing may be replaced, by hard link. The folder is flushed after that, since the new
 * name is stored there. Descriptors held within one function close through a small owner class,
 * while NewFile and ExclusiveFileLock carry theirs as a handle that moves with the object.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "platform/files.h"

namespace ardvale::platform {
namespace {

// Takes the error number as an argument so that callers can save errno before cleanup calls
// overwrite it.
Error systemError(std::string_view step, const std::filesystem::path& path, int err) {
  return Error::New(fmt::format("{} {}: {}", step, path.string(), std::strerror(err)));
}

// Owns one descriptor and closes it at most once: close() resets it to -1, so a later close() or
// the destructor does nothing. A negative descriptor from a failed open is accepted.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  // Closes now, reporting the close error (which can carry a failed write).
  int close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Error writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path, errno);
    }
    // write may accept only part of the data: if 4096 of 10000 bytes went out, the next round
    // offers the remaining 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

// Writes a new 0600 file at `path` (which must not exist) and flushes it.
Error writeNewFile(const std::filesystem::path& path, std::string_view data) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return systemError("create", path, errno);
  if (Error err = writeAll(fd.get(), data, path)) return err;
  // The flush comes before any rename or link, so that the final name does not reach the disk
  // ahead of the content.
  if (::fsync(fd.get()) != 0) return systemError("flush", path, errno);
  if (fd.close() != 0) return systemError("close", path, errno);
  return Error();
}

std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
  auto tag = crypto::randomBytes(6);
  std::string name = "." + path.filename().string() + ".tmp-";
  for (auto b : tag) name += fmt::format("{:02x}", b);
  return path.parent_path() / name;
}

// Best effort: the file already has its name by now, so a folder that cannot be opened or flushed
// is not reported.
void syncFolder(const std::filesystem::path& dir) {
  FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// How FAT, exFAT and many FUSE and network mounts answer link(2).
bool refusesHardLinks(int linkErr) {
  return linkErr == EPERM || linkErr == ENOTSUP || linkErr == EOPNOTSUPP || linkErr == ENOSYS;
}

// Creates `path` under its own name where no hard link can be made: still
// never over an existing file or through a link, but a reader may see it
// half written. A failed write leaves nothing behind.
Result<bool> createInPlace(const std::filesystem::path& path, std::string_view data) {
  FileDescriptor fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    if (errno == EEXIST) return false;
    return fail(systemError("create", path, errno));
  }
  // Each step runs only if the ones before it succeeded, so the first error is the one reported.
  Error err = writeAll(fd.get(), data, path);
  if (!err && ::fsync(fd.get()) != 0) err = systemError("flush", path, errno);
  if (!err && fd.close() != 0) err = systemError("close", path, errno);
  if (err) {
    // Does nothing if the close above was what failed, since the descriptor is already reset.
    fd.close();
    ::unlink(path.c_str());
    return fail(err);
  }
  syncFolder(path.parent_path());
  return true;
}

}  // namespace

const Error& errFileNotFound() {
  static const Error err = Error::New("file does not exist");
  return err;
}

Error makeOwnerDirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, and then there is nothing to create.
  if (dir.empty()) return Error();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // For /a/b this tries /, /a and /a/b in turn. EEXIST also comes back when the name belongs to
    // something other than a folder, which is why the whole path is checked after the loop.
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return systemError("create folder", partial, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("create folder", dir, errno);
  if (!S_ISDIR(st.st_mode)) return systemError("create folder", dir, ENOTDIR);
  return Error();
}

Error writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path temp = temporaryBeside(path);
  if (Error err = writeNewFile(temp, data)) {
    ::unlink(temp.c_str());
    return err;
  }
  // The rename swaps the name in one step, so a reader opens either the old file or the complete
  // new one.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return systemError("replace", path, err);
  }
  syncFolder(path.parent_path());
  return Error();
}

Result<bool> createFileExclusive(const std::filesystem::path& path, std::string_view data) {
  return detail::createFileExclusiveWith(path, data, ::link);
}

namespace detail {

Result<bool> createFileExclusiveWith(const std::filesystem::path& path, std::string_view data,
                                     const linkCall& link) {
  // Written under a temporary name and linked into place, so that nobody can
  // read a half-written file and two writers cannot both win.
  std::filesystem::path temp = temporaryBeside(path);
  if (Error err = writeNewFile(temp, data)) {
    ::unlink(temp.c_str());
    return fail(err);
  }
  int rc = link(temp.c_str(), path.c_str());
  // Saved at once because the unlink below may change errno. Removing the temporary name is right
  // in both cases: after a successful link the content lives on under its final name.
  int linkErr = errno;
  ::unlink(temp.c_str());
  if (rc == 0) {
    syncFolder(path.parent_path());
    return true;
  }
  // link does not replace an existing name, so this means that another file was there first, which
  // is an answer and not an error.
  if (linkErr == EEXIST) return false;
  if (refusesHardLinks(linkErr)) return createInPlace(path, data);
  return fail(systemError("create", path, linkErr));
}

}  // namespace detail

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // can be checked.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return fail(errFileNotFound());
    return fail(systemError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemError("read", path, errno));
  if (!S_ISREG(st.st_mode))
    return fail(Error::New(fmt::format("{} is not a regular file", path.string())));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    // Counts the bytes actually read, not the size from fstat, so a file that grows meanwhile is
    // still held to the limit. Exactly maxBytes passes; one byte more fails.
    if (out.size() + static_cast<std::size_t>(n) > maxBytes) {
      return fail(Error::New(fmt::format("{} is larger than {} bytes", path.string(), maxBytes)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(systemError("open", path, errno));
  return NewFile(fd, path);
}

NewFile::~NewFile() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));
}

Error NewFile::write(std::string_view data, std::size_t& written) {
  if (handle_ == kNoHandle) return Error::New(fmt::format("write {}: closed", path_.string()));
  while (!data.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    // Added after each partial write and never reset here, so the caller's total stays right when
    // a later round fails.
    written += static_cast<std::size_t>(n);
  }
  return Error();
}

Error NewFile::close() {
  // Closing again is a success, and the handle is cleared below even when close fails, so the
  // destructor cannot close a number that has since been reused.
  if (handle_ == kNoHandle) return Error();
  int rc = ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
  return rc != 0 ? systemError("close", path_, errno) : Error();
}

Error removeFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return Error();
  return Error::New(fmt::format("remove {}: {}", path.string(), std::strerror(errno)));
}

entryInfo inspectEntry(const std::filesystem::path& path) {
  entryInfo info;
  struct ::stat st {};
  // lstat does not follow links, so a broken link gets past this point and is reported as a file
  // with known false.
  if (::lstat(path.c_str(), &st) != 0) return info;
  info.what = entryInfo::kind::file;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      info.what = entryInfo::kind::folder;
      // A folder returns early: known stays false and the numbers stay zero.
      return info;
    }
    // Joins both parts into one count: 2 s and 5 ns give 2000000005.
    auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    info.known = true;
    info.fileID = static_cast<std::uint64_t>(st.st_ino);
    info.size = st.st_size;
    info.modifiedNs = ns(st.st_mtim);
    info.changedNs = ns(st.st_ctim);
  }
  return info;
}

Result<std::vector<namedEntry>> listFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(systemError("list", dir, ec.value()));
  std::vector<namedEntry> entries;
  // An increment that fails sets ec and turns the iterator into the end iterator, so the loop
  // stops and the check after it reports the failure.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    entries.push_back({name, inspectEntry(dir / name)});
  }
  if (ec) return fail(systemError("list", dir, ec.value()));
  return entries;
}

Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return fail(systemError("open lock file", path, errno));
  // flock belongs to this particular open of the file, so a second acquire in the same process
  // waits too. A signal only interrupts the wait, which then starts again.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    // No object owns the descriptor yet, so this path closes it by hand, after saving errno.
    return fail(systemError("lock", path, err));
  }
  return ExclusiveFileLock(fd);
}

ExclusiveFileLock::~ExclusiveFileLock() {
  if (handle_ != kNoHandle) ::close(static_cast<int>(handle_));  // closing releases the lock
}

}  // namespace ardvale::platform
