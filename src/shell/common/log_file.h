// The desktop program's log file, for a system where the program has no
// standard error anyone reads (a windowed program on Windows). Bounded: when
// a line would take the file past its limit, the file becomes "<name>.1"
// (replacing the older one) and a new file begins, so two files at most are
// kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/error.h"

namespace ardvale::shell {

inline constexpr std::uintmax_t kLogFileLimit = 1 << 20;  // 1 MiB

class rotatingLogFile {
 public:
  // Opens `file` for appending, making its folder (owner-only) when missing.
  static Result<std::unique_ptr<rotatingLogFile>> open(std::filesystem::path file,
                                                       std::uintmax_t limit = kLogFileLimit);

  // Appends `line` and a line break; safe from any thread. A line that
  // cannot be written is dropped: the log must never stop the program.
  void write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }

 private:
  rotatingLogFile(std::filesystem::path path, std::uintmax_t limit, std::ofstream out,
                  std::uintmax_t size)
      : path_(std::move(path)), limit_(limit), out_(std::move(out)), size_(size) {}
  void rotateLocked();

  const std::filesystem::path path_;
  const std::uintmax_t limit_;
  std::mutex mu_;
  std::ofstream out_;    // under mu_
  std::uintmax_t size_;  // under mu_: bytes in the current file
};

}  // namespace ardvale::shell
