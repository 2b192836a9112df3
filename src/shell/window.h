// The application window: a GtkApplication (single instance on the session
// bus) with one window hosting the page in a WebKit web view, the page's
// files served from memory through the "ardvale" scheme, save dialogs and
// links opened in the user's browser.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ardvale::shell {

class pageBridge;

// What the program is told of the window's life (all on the main loop).
struct windowCallbacks {
  std::function<void()> started;       // once, when the window exists
  std::function<bool()> vetoClose;     // every close request: true keeps the window
  std::function<void()> shutdown;      // once, as the application ends
  std::function<void()> secondLaunch;  // another launch of the program
};

// A save dialog with one filter.
struct saveDialog {
  std::string title;
  std::string defaultName;
  std::string filterName;
  std::string filterPattern;
};

class appWindow {
 public:
  appWindow(pageBridge& bridge, bool automation, windowCallbacks callbacks);
  ~appWindow();
  appWindow(const appWindow&) = delete;
  appWindow& operator=(const appWindow&) = delete;

  // Runs the application until it ends; an error when the display or the
  // window cannot be had.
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
  void createWindow();
  void enableAutomation(WebKitWebContext* context);

  pageBridge& bridge_;
  const bool automation_;
  windowCallbacks callbacks_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;    // main loop only
  WebKitWebView* view_ = nullptr;  // main loop only
  std::atomic<bool> closing_ = false;
  struct openDialog;
  std::shared_ptr<openDialog> dialog_;  // main loop only
};

}  // namespace ardvale::shell
