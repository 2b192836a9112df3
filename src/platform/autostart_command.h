// The reg.exe command that sets or removes the per-user Run value, and the
// Windows command-line quoting that carries each argument whole. Pure, so it
// is built and tested on every platform.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ardvale::platform {

inline constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kRunValueName = "Ardvale Companion";

// Enabling: add <key> /v <name> /t REG_SZ /d "<path>" /f (the path in double
// quotes as the value's data). Disabling: delete <key> /v <name> /f.
std::vector<std::string> regArguments(bool enabled, std::string_view programPath);

// One argument quoted so that the Microsoft C runtime's command-line parser
// (CommandLineToArgvW) gives it back unchanged.
std::string quoteWindowsArgument(std::string_view argument);

// The arguments quoted and joined by single blanks.
std::string windowsCommandLine(std::span<const std::string> arguments);

}  // namespace ardvale::platform
