// The notification-area icon: a StatusNotifierItem with a menu "Show Ardvale
// Companion" / "Quit" (com.canonical.dbusmenu), both served on the session
// bus with GIO's D-Bus, so that it needs no toolkit. A left click on the
// icon shows the window. Lives on the GLib main loop; created when the
// window starts and removed when it shuts down.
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
  // watcher runs, without waiting for the answer, and when one does, puts
  // the icon on the bus and registers it with the watcher. `done` gets the
  // icon, or why there is none, on the main loop; it is not called once
  // `cancel` is cancelled. `show` and `quit` run on the main loop after the
  // host's call has been answered. Main loop only.
  static void start(GDBusConnection* bus, GCancellable* cancel, action show, action quit,
                    ready done);
  ~trayIcon();
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // Removes the icon from the notification area: its objects leave the bus
  // and its name is released.
  void close();

 private:
  struct parts;
  explicit trayIcon(std::shared_ptr<parts> parts);
  std::shared_ptr<parts> parts_;  // shared with the bus's calls in flight
};

}  // namespace ardvale::shell
