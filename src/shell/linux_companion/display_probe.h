// Whether the desktop session's display is still there: the X server named by
// DISPLAY or the Wayland compositor named by WAYLAND_DISPLAY still accepts a
// connection on its local socket. When the user signs out they go, and a
// companion with no window, no icon and no session bus would otherwise run on
// unseen.
#pragma once

#include <string>

namespace ardvale::shell {

struct displayNames {
  std::string x11;          // DISPLAY, e.g. ":0" or ":1.0"; empty: none
  std::string wayland;      // WAYLAND_DISPLAY, a name or an absolute path; empty: none
  std::string runtimeDir;   // XDG_RUNTIME_DIR, where a Wayland name lives
  std::string x11SocketDir = "/tmp/.X11-unix";
};

displayNames displayNamesFromEnvironment();

// False only when every display named is local and refuses a connection: a
// display on another host, or one named in a form not known here, counts as
// there.
bool displayReachable(const displayNames& names);

}  // namespace ardvale::shell
