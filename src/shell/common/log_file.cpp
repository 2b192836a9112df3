#include "shell/common/log_file.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/path_text.h"

namespace ardvale::shell {
namespace {

std::filesystem::path olderFile(const std::filesystem::path& file) {
  return std::filesystem::path(file) += ".1";
}

// Opens `file` for appending into `out`, making its folder (owner-only) when
// missing, and makes the file owner-only; `size` becomes the bytes already in
// it.
Error openAppending(const std::filesystem::path& file, std::ofstream& out, std::uintmax_t& size) {
  if (file.has_parent_path()) {
    if (Error err = platform::makeOwnerDirs(file.parent_path())) return err;
  }
  out.open(file, std::ios::binary | std::ios::app);
  if (!out) {
    out.close();
    return Error::New("open log file " + platform::utf8FromPath(file));
  }
  std::error_code ec;
  // Made with the umask's mode; in its owner-only folder no one else could
  // reach it meanwhile. A file system without modes refuses, and logs all the same.
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::replace, ec);
  size = std::filesystem::file_size(file, ec);
  if (ec) size = 0;
  return {};
}

}  // namespace

Result<std::unique_ptr<rotatingLogFile>> rotatingLogFile::open(std::filesystem::path file,
                                                               std::uintmax_t limit,
                                                               logRotation rotation) {
  std::ofstream out;
  std::uintmax_t size = 0;
  if (Error err = openAppending(file, out, size)) return fail(err);
  return std::unique_ptr<rotatingLogFile>(
      new rotatingLogFile(std::move(file), limit, rotation, std::move(out), size));
}

void rotatingLogFile::startRotating() {
  std::lock_guard lock(mu_);
  rotates_ = true;
}

void rotatingLogFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::uintmax_t bytes = line.size() + 1;
  if (rotates_) {
    // Other programs may append to the file too: its size is read, not counted.
    std::error_code ec;
    if (const auto size = std::filesystem::file_size(path_, ec); !ec) size_ = size;
    if (size_ > 0 && size_ + bytes > rotateAt_) rotateLocked();
  }
  // Closed by the rotation, or not opened again by an earlier one.
  if (!out_.is_open()) reopenLocked();
  if (!out_.is_open()) return;
  out_.write(line.data(), static_cast<std::streamsize>(line.size())).put('\n').flush();
  if (out_) {
    size_ += bytes;
  } else {
    out_.clear();
  }
}

void rotatingLogFile::rotateLocked() {
  out_.close();
  std::error_code ec;
  std::filesystem::rename(path_, olderFile(path_), ec);
  if (ec) {
    // The lines stay in the current file, past its limit. The move is tried
    // again once a sixteenth of the limit more has been written, rather
    // than at every line while another program holds the file.
    rotateAt_ = size_ + std::max<std::uintmax_t>(limit_ / 16, 1);
  } else {
    size_ = 0;
    rotateAt_ = limit_;
  }
}

void rotatingLogFile::reopenLocked() {
  std::uintmax_t size = 0;
  if (!openAppending(path_, out_, size)) size_ = size;
}

}  // namespace ardvale::shell
