// The desktop program's command line: read before any window or display is
// touched.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ardvale::shell {

struct shellSwitches {
  bool help = false;
  bool developer = false;
  // Lets WebKit's WebDriver drive the window (end-to-end tests); not shown
  // in the usage text.
  bool automation = false;
  std::string replay;  // capture file to read instead of the adapters
};

// The usage text for standard error (or standard output for help).
extern const char* const kUsage;

// Reads the switches after the program's name. Each takes one or two
// dashes; booleans are bare or "=true"/"=false"; "--replay FILE" or
// "--replay=FILE". Reading stops at the first argument that is not a
// switch (or after "--"); the rest is ignored. An unknown switch or a bad
// value is an error.
Result<shellSwitches> parseSwitches(const std::vector<std::string>& args);

}  // namespace ardvale::shell
