// The notification-area icon of the Windows program: a hidden window of its
// own on a thread of its own, whose icon shows the application window on a
// left click and opens the menu "Show Ardvale Companion" / "Quit" on a right
// click. Created when the application window starts and closed when it shuts
// down.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>

#include "base/error.h"

namespace ardvale::shell {

// The hidden window's class, and the messages and menu commands it knows.
inline constexpr const wchar_t* kNotifyIconClass = L"ArdvaleCompanionTray";
inline constexpr UINT kNotifyIconId = 1;
inline constexpr UINT kNotifyCallbackMessage = WM_APP + 1;  // the shell's mouse reports
inline constexpr UINT kNotifyCloseMessage = WM_APP + 2;     // removes the icon, ends the thread
inline constexpr UINT_PTR kShowCommand = 1;
inline constexpr UINT_PTR kQuitCommand = 2;

class notifyIcon {
 public:
  using action = std::function<void()>;

  // Creates the icon on a new thread and waits until it exists or could not
  // be made ("register notification-area window", "create notification-area
  // window", "add notification-area icon"). `show` and `quit` run one after
  // another on a worker thread of the icon's, never on the icon's thread, so
  // they may block briefly but must not wait for close().
  static Result<std::unique_ptr<notifyIcon>> start(action show, action quit);
  ~notifyIcon();
  notifyIcon(const notifyIcon&) = delete;
  notifyIcon& operator=(const notifyIcon&) = delete;

  // Removes the icon, ends its thread, lets a running action finish and drops
  // those not yet started; none runs afterwards. Safe to call more than once;
  // not from within `show` or `quit`.
  void close();

  // The hidden window that owns the icon; null once closed.
  HWND window() const;

  struct parts;  // known only to the icon's own source file

 private:
  notifyIcon();
  std::unique_ptr<parts> parts_;
};

}  // namespace ardvale::shell
