// Facts about the running program that the rest of the program asks for.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::platform {

// The absolute path of the running program's file.
Result<std::string> executablePath();

// Whether this process may open network adapters for capture: on Linux, the
// CAP_NET_RAW capability in its effective set (root has it too).
bool mayCapture();
// The same decision from the text of /proc/<pid>/status.
bool mayCaptureFromProcStatus(std::string_view procStatus);

// The command that gives `program` the right to capture, for the user to run.
std::string captureGrantCommand(std::string_view program);

}  // namespace ardvale::platform
