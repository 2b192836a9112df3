/*
 * Each line is stamped and sent to standard error, then, scrubbed of credentials, to the log file
 * if one is set. fileMu guards the pointer to that file, while the file locks its own writes.
 * repeatedLine sits in front, by default of logLine, and thins out repeats.
 */
#include "shell/common/log.h"

#include <chrono>
#include <iostream>
#include <mutex>

#include "base/time.h"
#include "core/scrub.h"
#include "platform/system_name.h"
#include "service/version.h"

namespace ardvale::shell {
namespace {

std::mutex fileMu;
std::shared_ptr<rotatingLogFile> logFile;  // under fileMu

}  // namespace

void logLine(const std::string& text) {
  const std::string line = timefmt::localText(std::chrono::system_clock::now()) + " " + text;
  std::cerr << line << std::endl;
  // This copy keeps the file alive if logToFile replaces it meanwhile, and lets the disk write run
  // without fileMu.
  std::shared_ptr<rotatingLogFile> file;
  {
    std::lock_guard lock(fileMu);
    file = logFile;
  }
  if (file) file->write(core::scrubDiagnostic(line));
}

std::string startLine(std::string_view program, std::string_view webEngine) {
  std::string line = std::string(program) + " " + std::string(service::clientVersion()) +
                     " started on " + platform::systemName();
  if (!webEngine.empty()) line += "; web engine " + std::string(webEngine);
  return line;
}

void logToFile(std::unique_ptr<rotatingLogFile> file) {
  std::lock_guard lock(fileMu);
  logFile = std::move(file);
}

void startRotatingLogFile() {
  std::lock_guard lock(fileMu);
  if (logFile) logFile->startRotating();
}

void repeatedLine::note(const std::string& text, clock::time_point now) {
  // Measured from the last line written, not the last one noted, so a steady stream still shows:
  // of notes at 0, 30 and 61 seconds, the second is counted and the third is written after "… and
  // 1 more like it".
  if (lastWritten_ && now - *lastWritten_ < kQuietPeriod) {
    ++heldBack_;
    return;
  }
  flush();
  write_(text);
  lastWritten_ = now;
}

void repeatedLine::flush() {
  if (heldBack_ == 0) return;
  write_(summary_ + " … and " + std::to_string(heldBack_) + " more like it");
  heldBack_ = 0;
}

}  // namespace ardvale::shell
