// The desktop program's log: a few lines on standard error, each with the
// local date and time.
#pragma once

#include <chrono>
#include <iostream>
#include <string>

#include "base/time.h"

namespace ardvale::shell {

inline void logLine(const std::string& text) {
  std::cerr << timefmt::localText(std::chrono::system_clock::now()) << " " << text << std::endl;
}

}  // namespace ardvale::shell
