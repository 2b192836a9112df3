// Windows: capturing needs no right of the process's own; whether the
// capture driver is installed is decided by the capture module.
#include "platform/process.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {

Result<std::string> executablePath() {
  auto path = win::programPath();
  if (!path) return fail(wrap("find the program's path", path.error()));
  return win::narrow(*path);
}

bool mayCapture() { return true; }

}  // namespace ardvale::platform
