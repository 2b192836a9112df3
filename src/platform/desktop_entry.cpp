/*
 * Builds the text of the autostart entry and picks the program path that goes into it. The path
 * passes through two layers of escaping, applied in the reverse of the order in which a reader
 * removes them.
 */
#include "platform/desktop_entry.h"

#include <fmt/format.h>

namespace ardvale::platform {

// For example, /opt/a$b becomes "/opt/a\$b" in the first pass and "/opt/a\\$b" in the second. One
// backslash in the path ends up as four.
Result<std::string> desktopEntryExecQuote(std::string_view path) {
  // First the quoting of one Exec argument...
  std::string quoted = "\"";
  for (char c : path) {
    auto byte = static_cast<unsigned char>(c);
    // Line feed, tab and carriage return pass because the second loop has escapes for them.
    if ((byte < 0x20 && c != '\n' && c != '\t' && c != '\r') || byte == 0x7f) {
      return fail(Error::New("the program's path has a control character"));
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
    if (c == '%') quoted += '%';  // a lone % would start a field code
  }
  quoted += '"';
  // ...then the escapes of a string value, which readers undo first.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

Result<std::string> autostartEntryText(std::string_view programPath) {
  auto exec = desktopEntryExecQuote(programPath);
  if (!exec) return fail(exec.error());
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Ardvale Companion\n"
      "Exec={}\n",
      *exec);
}

Result<std::string> programPathForSignIn(
    std::string_view runningPath, const std::function<bool(const std::string&)>& isRunningProgram,
    const std::function<bool(const std::string&)>& isFile) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string path(runningPath);
  // The mark is cut only when no file of the full name is the running program, so a program whose
  // name really ends in " (deleted)" keeps its path.
  if (!runningPath.ends_with(kDeleted) || isRunningProgram(path)) return path;
  std::string replaced(runningPath.substr(0, runningPath.size() - kDeleted.size()));
  // Nothing remains when the text was the mark alone; the message below then shows the uncut path.
  if (!replaced.empty() && isFile(replaced)) return replaced;
  return fail(Error::New(fmt::format(
      "this program's file {} was removed while it runs; start the installed program and turn "
      "the preference on again",
      replaced.empty() ? path : replaced)));
}

}  // namespace ardvale::platform
