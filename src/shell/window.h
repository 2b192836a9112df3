// The application window: a GtkApplication (single instance on the session
// bus) with one window hosting the page in a WebKit web view, the page's
// files served from memory through the "ardvale" scheme, save dialogs and
// links opened in the user's browser. A page process that dies is replaced
// once; dying again soon after ends the program.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "shell/save_dialog.h"

namespace ardvale::shell {

class pageBridge;

// What the program is told of the window's life (all on the main loop).
struct windowCallbacks {
  std::function<void()> started;       // once, when the window exists
  std::function<bool()> vetoClose;     // every close request: true keeps the window
  std::function<void()> shutdown;      // once, as the application ends
  std::function<void()> secondLaunch;  // another launch of the program
};

// What registering on the session bus made of this launch.
enum class launchRole {
  primary,            // the program's one instance on this session bus
  primaryWithoutBus,  // no session bus: single instance is up to the caller
  second,             // another launch already runs on this session bus
};

class appWindow {
 public:
  appWindow(pageBridge& bridge, bool automation, windowCallbacks callbacks);
  ~appWindow();
  appWindow(const appWindow&) = delete;
  appWindow& operator=(const appWindow&) = delete;

  // Opens the display and registers the program on the session bus, before
  // anything else is built, so that a second launch learns it is one first.
  Result<launchRole> registerInstance();
  // Second launch only: asks the running program to show its window.
  void activateRunningInstance();
  // The session bus the program registered on; null without one.
  GDBusConnection* sessionBus() const;

  // Runs the application until it ends, after registerInstance made this
  // launch a primary one; an error when the window cannot be had or the page
  // cannot be kept alive.
  Error run();

  // Main loop only.
  void show();  // shows and unminimises the window
  void hide();
  void quit();  // a close request like any other

  // Any thread: opens `url` in the default browser; failures are not reported.
  void openURL(const std::string& url);
  // Any thread but the main loop's: shows the dialog and waits for the
  // user. The chosen path, or "" when the user cancelled.
  Result<std::string> pickSavePath(const saveDialog& dialog);

 private:
  static void onStartup(GtkApplication*, gpointer self);
  static void onActivate(GtkApplication*, gpointer self);
  static void onShutdown(GtkApplication*, gpointer self);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void onDestroy(GtkWidget*, gpointer self);
  static void onPageProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                 gpointer self);
  void createWindow();
  void enableAutomation(WebKitWebContext* context);

  pageBridge& bridge_;
  const bool automation_;
  windowCallbacks callbacks_;
  GtkApplication* app_ = nullptr;
  bool running_ = false;           // activations before run() are not ours to act on
  GtkWidget* window_ = nullptr;    // main loop only
  WebKitWebView* view_ = nullptr;  // main loop only
  std::atomic<bool> closing_ = false;
  // When the page's process last ended, to tell a crash loop from a one-off.
  std::optional<std::chrono::steady_clock::time_point> pageProcessEndedAt_;  // main loop only
  Error failure_;  // why the program ends on its own; main loop only
  struct openDialog;
  std::shared_ptr<openDialog> dialog_;  // main loop only
};

// Shows `text` in a modal error dialog with the program's title and one Close
// button, and waits until it is closed. Needs GTK started (registerInstance).
void showStartupError(const std::string& text);

}  // namespace ardvale::shell
