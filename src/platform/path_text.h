// File-system paths as the program's UTF-8 text, and back. A path becomes
// text only here: on Windows a path is UTF-16, and the standard library's
// narrow conversions there read the ANSI code page, which turns a profile
// folder such as "José" into "JosÃ©".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ardvale::platform {

// The path that the UTF-8 text `text` names. Bytes that are not UTF-8 become
// U+FFFD on Windows; on Linux a path is bytes and they are kept.
std::filesystem::path pathFromUtf8(std::string_view text);

// `path` as UTF-8 text, for messages, logs and JSON.
std::string utf8FromPath(const std::filesystem::path& path);

}  // namespace ardvale::platform
