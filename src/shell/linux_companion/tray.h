// The notification-area icon: a StatusNotifierItem with a menu "Show Ardvale
// Companion" / "Quit" (com.canonical.dbusmenu), both served on the session
// bus with GIO's D-Bus, so that it needs no toolkit. A left click on the
// icon shows the window. Lives on the GLib main loop; created when the
// window starts and removed when it shuts down. The desktop's watcher and
// its hosts may come and go (a panel that starts late or restarts), so the
// icon follows them for the program's life and says when it can be seen.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ardvale::shell {

class trayIcon {
 public:
  using action = std::function<void()>;
  // Show the window; `token` is the activation token the host gave with the
  // click, or "".
  using showAction = std::function<void(const std::string& token)>;
  using ready = std::function<void(Result<std::unique_ptr<trayIcon>>)>;
  // Whether a host shows the icon; when not, `why` says why.
  using seen = std::function<void(bool shown, const std::string& why)>;

  // Puts the icon on `bus` (null: no session bus) without waiting for the
  // bus's answers. `done` gets the icon once its objects and name are on
  // the bus, or why there is none, on the main loop; it is not called once
  // `cancel` is cancelled. From then on the icon registers with each
  // watcher that appears, and `shown` runs on the main loop once the first
  // watcher (or its absence) has been heard from and each time that
  // changes, until the icon closes. `show` and `quit` run on the main loop
  // after the host's call has been answered. Main loop only.
  static void start(GDBusConnection* bus, GCancellable* cancel, showAction show, action quit,
                    seen shown, ready done);
  ~trayIcon();
  trayIcon(const trayIcon&) = delete;
  trayIcon& operator=(const trayIcon&) = delete;

  // The line under the icon's title in its tooltip: what is wrong, or ""
  // when all is well. Main loop only.
  void setTrouble(const std::string& text);

  // Removes the icon from the notification area: its objects leave the bus
  // and its name is released.
  void close();

 private:
  struct parts;
  explicit trayIcon(std::shared_ptr<parts> parts);
  std::shared_ptr<parts> parts_;  // shared with the bus's calls in flight
};

}  // namespace ardvale::shell
