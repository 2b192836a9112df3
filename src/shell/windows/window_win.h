// The Windows application window: a Win32 window hosting the page in
// WebView2, the page's files served from memory under the program's own
// origin, the page's calls answered through the page messages, save dialogs
// and links opened in the user's browser.
//
// One thread, the one that runs the window, owns the window and every
// WebView2 object; other threads hand it jobs (see runOnWindowThread).
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/common/save_dialog.h"

namespace ardvale::shell {

// What the program is told of the window's life (all on the window's thread).
struct windowCallbacks {
  std::function<void()> started;        // once, when the window exists
  std::function<bool()> vetoClose;      // every close request: true keeps the window
  std::function<void()> shutdown;       // once, as the window ends
  std::function<void()> showRequested;  // another launch asked to show the window
  std::function<void()> quitRequested;  // the installer asked the program to end
  // The web view could not be started after a few tries: the window has
  // closed while the program runs on; `why` is for the user. Showing the
  // window again tries afresh.
  std::function<void(std::string why)> windowFailed;
  std::function<void()> windowReady;  // a web view started (after a failure too)
  // The user's theme ("system", "light" or "dark"), read as the window starts.
  std::function<std::string()> theme;
  // A page call: runs the operation `name` with `args` (JSON) away from the
  // window's thread and hands its result to `answer`, from any thread.
  std::function<void(std::string name, std::string args,
                     std::function<void(Result<std::string>)> answer)>
      call;
};

// The class name of the program's window, by which a second launch finds it.
inline constexpr const wchar_t* kWindowClass = L"ArdvaleCompanionWindow";
// The message a second launch posts to that window to have it shown.
UINT showRequestMessage();
// The message the installer posts to that window to have the program end in
// order, as Quit does, before it replaces or removes the program's files.
// Its name, "ArdvaleCompanionQuit", is also the installer's.
UINT quitRequestMessage();

// Why the window cannot run when the WebView2 runtime is missing.
extern const char* const kMissingRuntimeText;

class appWindow {
 public:
  explicit appWindow(windowCallbacks callbacks);
  ~appWindow();
  appWindow(const appWindow&) = delete;
  appWindow& operator=(const appWindow&) = delete;

  // Creates and shows the window, starts the page and runs the window's
  // messages until it ends. An error when the window or the web view cannot
  // be had; the user has then been told in a message box.
  Error run();

  // Window thread only.
  void show();  // shows and unminimises the window
  void hide();
  void quit();  // a close request like any other

  // Any thread: delivers `event` with its JSON argument to the page; dropped
  // until the web view exists (the page reads the whole state as it loads).
  void emit(std::string_view event, std::string json);
  // Any thread: the user chose `theme`; what shows before and around the page
  // follows it.
  void setTheme(std::string theme);
  // Any thread: opens `url` in the default browser; failures are not reported.
  void openURL(const std::string& url);
  // Any thread but the window's: shows the dialog and waits for the user.
  // The chosen path, or "" when the user cancelled.
  Result<std::string> pickSavePath(const saveDialog& dialog);

  // Any thread: runs `job` on the window's thread; dropped once the window
  // has ended.
  void runOnWindowThread(std::function<void()> job);

 private:
  struct parts;
  std::unique_ptr<parts> parts_;
};

}  // namespace ardvale::shell
