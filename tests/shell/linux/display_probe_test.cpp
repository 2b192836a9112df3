/*
 * Checks when displayReachable reports a display as gone, using Unix sockets in a temporary folder
 * in place of real X servers and compositors. Two sockets listen for the whole test, and each case
 * names displays that lead to one of them, to no socket, or to nothing that can be tried locally.
 */
#include "shell/linux_companion/display_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/temp_dir.h"

namespace ardvale::shell {
namespace {

// A display's socket that accepts connections while it lives.
class listeningSocket {
 public:
  explicit listeningSocket(const std::filesystem::path& path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying one byte less than the field holds leaves the last byte of the zeroed address as the
    // terminator.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Listening is enough for a client's connect to succeed; the kernel queues the connection
    // without an accept.
    listen(fd_, 4);
  }
  ~listeningSocket() { close(fd_); }

 private:
  int fd_ = -1;
};

TEST(DisplayProbe, ADisplayIsGoneOnlyWhenEveryLocalOneRefuses) {
  testing::TempDir dir;
  const std::string x11Dir = (dir.path() / "x11").string();
  std::filesystem::create_directories(x11Dir);
  const std::string runtime = dir.path().string();
  listeningSocket x0(x11Dir + "/X0");
  listeningSocket wayland(runtime + "/wayland-1");

  struct testCase {
    const char* what;
    displayNames names;
    bool reachable;
  };
  // Doubt counts as reachable: a remote host, an unknown form or a missing runtime folder gives
  // true. With two names, one that answers is enough.
  const testCase cases[] = {
      {"nothing named", {"", "", runtime, x11Dir}, true},
      {"an X server that listens", {":0", "", runtime, x11Dir}, true},
      {"a screen of it", {":0.0", "", runtime, x11Dir}, true},
      {"an X server gone", {":7", "", runtime, x11Dir}, false},
      {"an X server on another host", {"game-pc:0", "", runtime, x11Dir}, true},
      {"a form not known here", {":abc", "", runtime, x11Dir}, true},
      {"a compositor that listens", {"", "wayland-1", runtime, x11Dir}, true},
      {"a compositor gone", {"", "wayland-9", runtime, x11Dir}, false},
      {"a compositor by its path", {"", runtime + "/wayland-1", "", x11Dir}, true},
      {"a compositor without a runtime folder", {"", "wayland-9", "", x11Dir}, true},
      {"the compositor gone, its X server there", {":0", "wayland-9", runtime, x11Dir}, true},
      {"both gone", {":7", "wayland-9", runtime, x11Dir}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(displayReachable(c.names), c.reachable) << c.what;
  }
}

}  // namespace
}  // namespace ardvale::shell
