// The XDG Autostart entry that starts the program at sign-in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::platform {

// The entry's file name inside $XDG_CONFIG_HOME/autostart.
inline constexpr const char* kAutostartEntryName = "ardvale-companion.desktop";

// `path` as one argument of a desktop entry's Exec= value: in double quotes
// with '"', '`', '$' and '\' escaped by a backslash, '%' doubled, and then
// the value's own escapes applied ('\' as "\\", line feed, tab and carriage
// return as "\n", "\t", "\r"). Fails for other control characters, which an
// entry cannot carry.
Result<std::string> desktopEntryExecQuote(std::string_view path);

// The whole entry: Type=Application, Name=Ardvale Companion, and Exec= the
// quoted `programPath` with no arguments.
Result<std::string> autostartEntryText(std::string_view programPath);

// The program's path at the next sign-in, from where the running program's
// file is (the text of /proc/self/exe). A program replaced while it runs (an
// upgrade) reads "<path> (deleted)": the path without that mark is the one to
// start, when `isFile` finds a file there. `isRunningProgram` tells whether a
// path is the running program's own file (a name that really ends so).
Result<std::string> programPathForSignIn(
    std::string_view runningPath, const std::function<bool(const std::string&)>& isRunningProgram,
    const std::function<bool(const std::string&)>& isFile);

}  // namespace ardvale::platform
