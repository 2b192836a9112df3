// The notification-area icon: a StatusNotifierItem (through
// libayatana-appindicator3) with a menu "Show Ardvale Companion" / "Quit".
// Lives on the GTK main loop; created when the window starts and removed
// when it shuts down.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>

#include "base/error.h"

namespace ardvale::shell {

class trayIcon {
 public:
  using action = std::function<void()>;
  using ready = std::function<void(Result<std::unique_ptr<trayIcon>>)>;

  // Asks `bus` (null: no session bus) whether a notification-area host's
  // watcher runs, without waiting for the answer, and creates the icon when
  // one does. `done` gets the icon, or why there is none, on the main loop;
  // it is not called once `cancel` is cancelled. Main loop only.
  static void start(GDBusConnection* bus, GCancellable* cancel, action show, action quit,
                    ready done);
  ~trayIcon();
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // Removes the icon from the notification area.
  void close();

 private:
  trayIcon(action show, action quit);
  static std::unique_ptr<trayIcon> create(action show, action quit);
  struct parts;
  std::unique_ptr<parts> parts_;
};

}  // namespace ardvale::shell
