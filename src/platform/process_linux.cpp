/*
 * Answers questions about the running process from /proc and builds the shell command that grants
 * capture rights. mayCapture() only reads the status text; the decision is made in
 * mayCaptureFromProcStatus(), which works on any such text.
 */
#include <linux/capability.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace ardvale::platform {

Result<std::string> executablePath() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) {
    return fail(Error::New(std::string("find the program's path: ") + std::strerror(errno)));
  }
  // readlink cuts a long path without an error, so a full buffer may hold only part of it.
  if (static_cast<std::size_t>(n) >= path.size()) {
    return fail(Error::New("find the program's path: the path is too long"));
  }
  path.resize(static_cast<std::size_t>(n));
  return path;
}

// A missing or unreadable CapEff line counts as no right, and so does the empty text that
// mayCapture() passes when the status file cannot be read.
bool mayCaptureFromProcStatus(std::string_view procStatus) {
  constexpr std::string_view kField = "CapEff:";
  for (std::size_t at = 0; at < procStatus.size();) {
    std::size_t end = procStatus.find('\n', at);
    if (end == std::string_view::npos) end = procStatus.size();
    std::string_view line = procStatus.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kField)) continue;
    line.remove_prefix(kField.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    unsigned long long mask = 0;
    auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), mask, 16);
    if (ec != std::errc() || ptr == line.data()) return false;
    // The mask is hexadecimal with one bit per capability. CAP_NET_RAW is 13, so
    // "0000000000002000" gives true.
    return (mask >> CAP_NET_RAW) & 1u;
  }
  return false;
}

bool mayCapture() {
  std::ifstream in("/proc/self/status");
  std::stringstream text;
  text << in.rdbuf();
  return mayCaptureFromProcStatus(text.str());
}

std::string captureGrantCommand(std::string_view program) {
  // Quoted for a POSIX shell so that a path with blanks or quotes pastes whole.
  std::string quoted = "'";
  for (char c : program) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return "sudo setcap cap_net_raw,cap_net_admin=eip " + quoted;
}

}  // namespace ardvale::platform
