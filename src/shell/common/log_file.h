// The desktop program's log file, for where the program's standard error is
// read by no one (a windowed program on Windows; on Linux, a program started
// from the desktop's menu, whose standard error goes to the session's journal
// at best). Bounded: when
// a line would take the file past its limit, the file becomes "<name>.1"
// (replacing the older one) and a new file begins, so two files at most are
// kept. Where the file cannot be moved aside (another program holds it open)
// the lines go on into the current file and the move is tried again later:
// no line is lost to keep the bound. The file is owner-only: it may name
// the user's folders and the game's servers.
//
// Several programs may append to one file (each line is one write to a file
// opened for appending, so lines never mix), but only one of them may move
// it aside: two moving it at once would throw a whole file of lines away.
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

// Whether a writer moves the file aside at its limit, or only appends to it
// (for a program that shares the file with the one that does).
enum class logRotation { rotates, appendsOnly };

class rotatingLogFile {
 public:
  // Opens `file` for appending, making its folder (owner-only) when missing.
  static Result<std::unique_ptr<rotatingLogFile>> open(
      std::filesystem::path file, std::uintmax_t limit = kLogFileLimit,
      logRotation rotation = logRotation::rotates);

  // From now on this writer moves the file aside at its limit: for a program
  // that has learnt it is the one to do so.
  void startRotating();

  // Appends `line` and a line break; safe from any thread. A line that
  // cannot be written is dropped: the log must never stop the program. A
  // file that could not be opened again after a rotation is tried again at
  // each line, so the log comes back once its folder does.
  void write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }

 private:
  rotatingLogFile(std::filesystem::path path, std::uintmax_t limit, logRotation rotation,
                  std::ofstream out, std::uintmax_t size)
      : path_(std::move(path)),
        limit_(limit),
        out_(std::move(out)),
        size_(size),
        rotates_(rotation == logRotation::rotates),
        rotateAt_(limit) {}
  void rotateLocked();
  void reopenLocked();

  const std::filesystem::path path_;
  const std::uintmax_t limit_;
  std::mutex mu_;
  std::ofstream out_;        // under mu_
  std::uintmax_t size_;      // under mu_: bytes in the current file
  bool rotates_;             // under mu_
  std::uintmax_t rotateAt_;  // under mu_: the size past which a rotation is tried
};

}  // namespace ardvale::shell
