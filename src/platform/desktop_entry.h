// The XDG Autostart entry that starts the program at sign-in.
#pragma once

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

}  // namespace ardvale::platform
