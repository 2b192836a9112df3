#include "shell/linux_companion/display_probe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace ardvale::shell {
namespace {

std::string fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether a Unix socket accepts a connection; `abstract` names one in the
// abstract namespace (the X server listens on both).
bool accepts(const std::string& path, bool abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof address.sun_path) return true;  // not ours to judge
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  close(fd);
  return connected;
}

// The local X server's display number in ":N" or ":N.S"; none for a
// display on another host or of another form.
std::optional<std::string> localDisplayNumber(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') return std::nullopt;
  const std::string number = display.substr(1, display.find('.') - 1);
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

displayNames displayNamesFromEnvironment() {
  return {fromEnvironment("DISPLAY"), fromEnvironment("WAYLAND_DISPLAY"),
          fromEnvironment("XDG_RUNTIME_DIR")};
}

bool displayReachable(const displayNames& names) {
  bool named = false;
  if (!names.x11.empty()) {
    named = true;
    const auto number = localDisplayNumber(names.x11);
    if (!number) return true;
    const std::string path = names.x11SocketDir + "/X" + *number;
    if (accepts(path, false) || accepts(path, true)) return true;
  }
  if (!names.wayland.empty()) {
    named = true;
    const std::string path = names.wayland.front() == '/'
                                 ? names.wayland
                                 : names.runtimeDir + "/" + names.wayland;
    if (names.wayland.front() != '/' && names.runtimeDir.empty()) return true;
    if (accepts(path, false)) return true;
  }
  // No display named at all: nothing has gone.
  return !named;
}

}  // namespace ardvale::shell
