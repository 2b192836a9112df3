// The desktop program's log: a few lines on standard error, each with the
// local date and time, and in a log file where the program has one.
#pragma once

#include <memory>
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

}  // namespace ardvale::shell
