// Windows bodies of the owner-only, crash-safe files. Files and folders are
// created under the user's profile (the configuration folder in %AppData%),
// whose inherited access list already admits only that user, the system and
// administrators: the program sets no access list of its own.
#include <windows.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/crypto.h"
#include "platform/files.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {
namespace {

using win::ownedHandle;
using win::systemError;

// Ticks of 100 ns since 1601, as nanoseconds since 1970 (times before 1678
// stay at that bound).
std::int64_t unixNs(LARGE_INTEGER ticks) {
  // Ticks between the start of 1601, where Windows counts from, and the start of 1970.
  constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 100;
  // The clamp comes before the multiplication so that the product fits 64 bits. One tick past the
  // 1970 epoch gives 1 * 100 = 100 ns, while a zero time lies below -kLimit and comes out as
  // -kLimit * 100.
  return std::clamp<std::int64_t>(ticks.QuadPart - kUnixEpochTicks, -kLimit, kLimit) * 100;
}

// WriteFile takes a 32-bit count, so the data goes out in chunks of at most 1 GiB, and each turn
// drops what was really written. Empty data makes no call and succeeds. A failure can leave part
// of the data in the file, so the callers of writeNewFile delete it.
Error writeAll(HANDLE file, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return systemError("write", path, GetLastError());
    }
    data.remove_prefix(written);
  }
  return Error();
}

// Writes a new file at `path` (which must not exist) and flushes it to disk.
Error writeNewFile(const std::filesystem::path& path, std::string_view data) {
  // Share mode 0 keeps others from opening the file while it is being filled.
  ownedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return systemError("create", path, GetLastError());
  if (Error err = writeAll(file.get(), data, path)) return err;
  // The flush has to succeed before the caller moves the file into place, or the final name could
  // point at content that is not on disk yet.
  if (!FlushFileBuffers(file.get())) return systemError("flush", path, GetLastError());
  // Closed here rather than on scope exit so that a failure is reported, and because the move that
  // follows would be refused while this unshared handle is open.
  if (!file.close()) return systemError("close", path, GetLastError());
  return Error();
}

// Stays in the target's own folder so that the later move is a rename within one volume;
// MoveFileExW is not given the flag that allows copying to another. Six random bytes give twelve
// hex digits, so "a.json" becomes something like ".a.json.tmp-0a1b2c3d4e5f".
std::filesystem::path temporaryBeside(const std::filesystem::path& path) {
  auto tag = crypto::randomBytes(6);
  std::wstring name = L"." + path.filename().wstring() + L".tmp-";
  for (auto b : tag) name += win::widen(fmt::format("{:02x}", b));
  return path.parent_path() / name;
}

// A missing parent folder counts as a missing file too.
bool isMissing(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

}  // namespace

// Built once, on the first call. readFileLimited returns this error for a missing file, and a
// system error for other failures to open.
const Error& errFileNotFound() {
  static const Error err = Error::New("file does not exist");
  return err;
}

// Creates the missing folders from the root downwards, since CreateDirectoryW makes only the last
// part of a path. An empty path, as a bare file name has for its parent, succeeds without doing
// anything.
Error makeOwnerDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Error();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (!partial.has_relative_path()) continue;  // "C:\" needs no creating
    if (CreateDirectoryW(partial.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
      continue;
    }
    return systemError("create folder", partial, GetLastError());
  }
  // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the loop alone does not
  // prove that `dir` is a folder.
  DWORD attributes = GetFileAttributesW(dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return systemError("create folder", dir, GetLastError());
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return systemError("create folder", dir, ERROR_DIRECTORY);
  }
  return Error();
}

// The target is left alone until the whole new content is flushed under the temporary name, so a
// failed write keeps the old file.
Error writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path temp = temporaryBeside(path);
  if (Error err = writeNewFile(temp, data)) {
    DeleteFileW(temp.c_str());
    return err;
  }
  // MOVEFILE_WRITE_THROUGH holds the call until the move itself has reached the disk.
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Saved first, because DeleteFileW may overwrite the thread's last error.
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    return systemError("replace", path, err);
  }
  return Error();
}

// Gives true when this call made the file, false when the name was already taken, and an error for
// anything else.
Result<bool> createFileExclusive(const std::filesystem::path& path, std::string_view data) {
  // Written under a temporary name and moved into place without replacing,
  // so that nobody reads a half-written file and two writers cannot both win.
  std::filesystem::path temp = temporaryBeside(path);
  if (Error err = writeNewFile(temp, data)) {
    DeleteFileW(temp.c_str());
    return fail(err);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails if the target exists, and that failure
  // decides which writer wins.
  if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(temp.c_str());
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) return false;
    return fail(systemError("create", path, err));
  }
  return true;
}

// Reads to the end of the file instead of asking for its size first, so the limit holds even if
// the file grows meanwhile.
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t maxBytes) {
  ownedHandle file(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    DWORD err = GetLastError();
    if (isMissing(err)) return fail(errFileNotFound());
    return fail(systemError("open", path, err));
  }
  // Names such as NUL or a pipe open successfully but are not disk files.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return fail(Error::New(fmt::format("{} is not a regular file", win::narrow(path.wstring()))));
  }
  std::string out;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return fail(systemError("read", path, GetLastError()));
    }
    // At the end of a disk file ReadFile succeeds with zero bytes.
    if (got == 0) break;
    // Checked before appending, so `out` never exceeds the limit. With maxBytes 20000, reads of
    // 16384 and 3616 bytes are accepted, but 16384 and 3617 fail.
    if (out.size() + got > maxBytes) {
      return fail(Error::New(
          fmt::format("{} is larger than {} bytes", win::narrow(path.wstring()), maxBytes)));
    }
    out.append(buffer, got);
  }
  return out;
}

Result<NewFile> NewFile::create(const std::filesystem::path& path) {
  // CREATE_NEW fails on any name that is there, a link included.
  ownedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(systemError("open", path, GetLastError()));
  // release() hands the handle over to the NewFile, whose close() or destructor closes it.
  return NewFile(reinterpret_cast<std::intptr_t>(file.release()), path);
}

// A failure to close is lost here; a caller who needs to know calls close() first.
NewFile::~NewFile() {
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// Adds to `written` without resetting it, so the caller sets its starting value. After an error it
// still includes the chunks that were written before the failing one.
Error NewFile::write(std::string_view data, std::size_t& written) {
  if (handle_ == kNoHandle)
    return Error::New(fmt::format("write {}: closed", win::narrow(path_.native())));
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), data.data(), chunk, &done, nullptr)) {
      return systemError("write", path_, GetLastError());
    }
    data.remove_prefix(done);
    written += done;
  }
  return Error();
}

Error NewFile::close() {
  if (handle_ == kNoHandle) return Error();
  const bool closed = CloseHandle(reinterpret_cast<HANDLE>(handle_)) != 0;
  // Cleared even when closing failed, so that the destructor does not close the same handle again;
  // a second close() then succeeds and write() reports "closed".
  handle_ = kNoHandle;
  return closed ? Error() : systemError("close", path_, GetLastError());
}

// A file that is already missing is an error here as well.
Error removeFile(const std::filesystem::path& path) {
  if (DeleteFileW(path.c_str())) return Error();
  return systemError("remove", path, GetLastError());
}

// Fills in as much as can be learned: nothing beyond the defaults when the attributes cannot be
// read, then the kind alone, and `known` with identity, size and times only for a file that could
// be opened and queried.
entryInfo inspectEntry(const std::filesystem::path& path) {
  entryInfo info;
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return info;
  info.what = entryInfo::kind::file;
  // Opened for its attributes only, sharing everything, so that nobody's
  // write, rename or delete is held up; a link is followed, a folder opens.
  ownedHandle entry(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  // A link whose target is gone ends here, and its kind comes from the link's own attributes.
  if (!entry.valid()) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) info.what = entryInfo::kind::folder;
    return info;
  }
  BY_HANDLE_FILE_INFORMATION file{};
  FILE_BASIC_INFO basic{};
  // Two queries are needed: the first gives the file index and size, the second the change time,
  // which the first lacks.
  if (!GetFileInformationByHandle(entry.get(), &file) ||
      !GetFileInformationByHandleEx(entry.get(), FileBasicInfo, &basic, sizeof basic)) {
    return info;
  }
  if (file.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.what = entryInfo::kind::folder;
    return info;
  }
  info.known = true;
  // Joins the two 32-bit halves: high 1 and low 2 give 4294967298.
  info.fileID = (std::uint64_t{file.nFileIndexHigh} << 32) | file.nFileIndexLow;
  info.size =
      static_cast<std::int64_t>((std::uint64_t{file.nFileSizeHigh} << 32) | file.nFileSizeLow);
  info.modifiedNs = unixNs(basic.LastWriteTime);
  info.changedNs = unixNs(basic.ChangeTime);
  return info;
}

// Reads the folder a buffer at a time and walks the chained records in each. An error partway
// drops what was gathered, so the caller never takes a partial list for a whole one.
Result<std::vector<namedEntry>> listFolder(const std::filesystem::path& dir) {
  // FILE_FLAG_BACKUP_SEMANTICS is required for opening a folder with CreateFileW.
  ownedHandle folder(CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return fail(systemError("list", dir, GetLastError()));
  std::vector<namedEntry> entries;
  // Records are DWORD-aligned within the buffer; 64 KiB holds hundreds.
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS page = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder.get(), page, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_FILES) break;
      return fail(systemError("list", dir, error));
    }
    // The restart class begins the scan at the first entry; the later calls must use this one to
    // go on from there, or they would return the first page again.
    page = FileIdBothDirectoryInfo;
    const auto* bytes = reinterpret_cast<const std::byte*>(buffer.data());
    for (;;) {
      const auto* record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes);
      // FileNameLength counts bytes and the name has no terminating NUL: "a.txt" has length 10,
      // thus 5 characters.
      std::string name =
          win::narrow(std::wstring_view(record->FileName, record->FileNameLength / sizeof(WCHAR)));
      if (name != "." && name != "..") {
        entryInfo info;
        if (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          info = inspectEntry(dir / win::widen(name));  // a link counts as what it points to
        } else if (record->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          info.what = entryInfo::kind::folder;
        } else {
          info.what = entryInfo::kind::file;
          info.known = true;
          info.fileID = static_cast<std::uint64_t>(record->FileId.QuadPart);
          info.size = record->EndOfFile.QuadPart;
          info.modifiedNs = unixNs(record->LastWriteTime);
          info.changedNs = unixNs(record->ChangeTime);
        }
        entries.push_back({std::move(name), info});
      }
      // The offset counts from the current record, and zero marks the last one in this buffer.
      if (record->NextEntryOffset == 0) break;
      bytes += record->NextEntryOffset;
    }
  }
  return entries;
}

// Waits until the lock is free, as LOCKFILE_FAIL_IMMEDIATELY is not set. Sharing read and write
// lets other processes open the file and wait in their turn; leaving out delete sharing keeps the
// file from being removed or renamed while it is held.
Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  ownedHandle file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail(systemError("open lock file", path, GetLastError()));
  // A zero offset with both length halves at the maximum covers the whole file, and an empty file
  // can be locked this way too.
  OVERLAPPED whole{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    return fail(systemError("lock", path, GetLastError()));
  }
  return ExclusiveFileLock(reinterpret_cast<std::intptr_t>(file.release()));
}

ExclusiveFileLock::~ExclusiveFileLock() {
  // Closing the handle releases the lock.
  if (handle_ != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace ardvale::platform
