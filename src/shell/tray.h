// The notification-area icon: a StatusNotifierItem (through
// libayatana-appindicator3) with a menu "Show Ardvale Companion" / "Quit".
// Lives on the GTK main loop; created when the window starts and removed
// when it shuts down.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace ardvale::shell {

class trayIcon {
 public:
  using action = std::function<void()>;

  // Fails, and creates nothing, when no notification-area host's watcher
  // runs on the session bus: the program then goes on without an icon.
  static Result<std::unique_ptr<trayIcon>> start(action show, action quit);
  ~trayIcon();
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // Removes the icon from the notification area.
  void close();

 private:
  trayIcon(action show, action quit);
  struct parts;
  std::unique_ptr<parts> parts_;
};

}  // namespace ardvale::shell
