// The window program's one window: the page in a WebKit web view, its files
// served from memory through the "ardvale" scheme, talking to the companion
// over the channel the companion started it with. The window lives until the
// user closes it, the companion asks it to end or goes away; a page process
// that dies is replaced once, and dying again soon after ends the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "shell/linux_window/bridge.h"
#include "shell/linux_window/window_theme.h"
#include "shell/common/message_channel.h"
#include "shell/common/window_messages.h"

namespace ardvale::shell {

class appWindow {
 public:
  // GTK is started; `channelFd` is the window's end of the companion's
  // socket pair; `companionProtocol` the message version the companion
  // speaks; `theme` the user's ("system", "light" or "dark").
  appWindow(int channelFd, bool automation, int companionProtocol, std::string theme);
  ~appWindow();
  appWindow(const appWindow&) = delete;
  appWindow& operator=(const appWindow&) = delete;

  // Shows the window and runs until it ends; an error when the page could
  // not be kept alive.
  Error run();

 private:
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onPageProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer self);
  static gboolean onVisibility(GtkWidget*, GdkEventVisibility* event, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  void markCovered();
  void createWindow();
  void fitToMonitor();
  void sayUpdated();
  void enableAutomation(WebKitWebContext* context);
  void onCompanionMessage(const std::string& text);
  void present(const std::string& token);
  void pickSavePath(const saveRequest& request);
  void end();

  const bool automation_;
  const int companionProtocol_;
  windowTheme theme_;
  pageBridge bridge_;
  std::unique_ptr<messageChannel> channel_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool ending_ = false;
  bool covered_ = false;  // another window hides all of this one
  // When the page's process last ended, to tell a crash loop from a one-off.
  std::optional<std::chrono::steady_clock::time_point> pageProcessEndedAt_;
  Error failure_;                           // why the window ends on its own
  GtkFileChooserNative* dialog_ = nullptr;  // the one save dialog open
  std::uint64_t dialogId_ = 0;
};

// Shows `text` in a modal error dialog with the program's title and one Close
// button, and waits until it is closed. GTK is started.
void showStartupError(const std::string& text);

}  // namespace ardvale::shell
