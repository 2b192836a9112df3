// The desktop program's log: a few lines on standard error, each with the
// local date and time, and in a log file where the program has one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/common/log_file.h"

namespace ardvale::shell {

// Writes one line. Account tokens are replaced by "[credential]" in the
// file: it outlives the session and is handed to support.
void logLine(const std::string& text);

// From now on every line also goes to `file` (none when null).
void logToFile(std::unique_ptr<rotatingLogFile> file);

// The file given to logToFile moves aside at its limit from now on
// (rotatingLogFile::startRotating); nothing without one.
void startRotatingLogFile();

// The first line support reads: `program`, this build's version, the system
// and, where the program has one, its web engine.
std::string startLine(std::string_view program, std::string_view webEngine = {});

// A line that may come again and again, as for each unreadable message of a
// window program that sends nothing else: the first is written, those after
// it within a minute only counted, and the count written as "<summary> …
// and N more like it" before the next line written, or by flush.
class repeatedLine {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kQuietPeriod{1};

  explicit repeatedLine(std::string summary,
                        std::function<void(const std::string&)> write = logLine)
      : summary_(std::move(summary)), write_(std::move(write)) {}
  ~repeatedLine() { flush(); }
  repeatedLine(const repeatedLine&) = delete;
  repeatedLine& operator=(const repeatedLine&) = delete;

  void note(const std::string& text, clock::time_point now = clock::now());
  // Writes the count of the lines held back, if any.
  void flush();

 private:
  const std::string summary_;
  const std::function<void(const std::string&)> write_;
  std::optional<clock::time_point> lastWritten_;
  std::uint64_t heldBack_ = 0;
};

}  // namespace ardvale::shell
