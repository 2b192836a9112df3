#include "shell/common/log_file.h"

#include "platform/files.h"
#include "platform/path_text.h"

namespace ardvale::shell {
namespace {

std::filesystem::path olderFile(const std::filesystem::path& file) {
  return std::filesystem::path(file) += ".1";
}

}  // namespace

Result<std::unique_ptr<rotatingLogFile>> rotatingLogFile::open(std::filesystem::path file,
                                                               std::uintmax_t limit) {
  if (file.has_parent_path()) {
    if (Error err = platform::makeOwnerDirs(file.parent_path())) return fail(err);
  }
  std::ofstream out(file, std::ios::binary | std::ios::app);
  if (!out) return fail(Error::New("open log file " + platform::utf8FromPath(file)));
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) size = 0;
  return std::unique_ptr<rotatingLogFile>(
      new rotatingLogFile(std::move(file), limit, std::move(out), size));
}

void rotatingLogFile::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::uintmax_t bytes = line.size() + 1;
  if (size_ > 0 && size_ + bytes > limit_) rotateLocked();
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
  // Where the old file could not be moved aside it is started afresh, so the
  // log stays within its bound either way.
  out_.open(path_, std::ios::binary | (ec ? std::ios::trunc : std::ios::app));
  size_ = 0;
}

}  // namespace ardvale::shell
