#include "platform/autostart_command.h"

namespace ardvale::platform {

std::vector<std::string> regArguments(bool enabled, std::string_view programPath) {
  if (!enabled) return {"delete", kRunKey, "/v", kRunValueName, "/f"};
  return {"add", kRunKey,  "/v", kRunValueName,
          "/t",  "REG_SZ", "/d", "\"" + std::string(programPath) + "\"",
          "/f"};
}

std::string quoteWindowsArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  // Backslashes are literal except in front of a double quote, where each
  // pair stands for one; so those runs (and the run before the closing quote)
  // are doubled.
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::span<const std::string> arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += quoteWindowsArgument(argument);
  }
  return line;
}

}  // namespace ardvale::platform
