// The notification-area icon of the Windows program: a hidden window of its
// own on a thread of its own, whose icon shows the application window on a
// left click and opens the menu "Show Ardvale Companion" / "Quit" on a right
// click. Created when the application window starts and closed when it shuts
// down.
#pragma once

#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace ardvale::shell {

// The hidden window's class, and the messages and menu commands it knows.
inline constexpr const wchar_t* kNotifyIconClass = L"ArdvaleCompanionTray";
inline constexpr UINT kNotifyIconId = 1;
inline constexpr UINT kNotifyCallbackMessage = WM_APP + 1;  // the shell's mouse reports
inline constexpr UINT kNotifyCloseMessage = WM_APP + 2;     // removes the icon, ends the thread
inline constexpr UINT kNotifyTipMessage = WM_APP + 3;       // the tooltip's text changed
inline constexpr UINT_PTR kAddAgainTimer = 1;
inline constexpr UINT_PTR kShowCommand = 1;
inline constexpr UINT_PTR kQuitCommand = 2;

// How the icon is put into the notification area. While Explorer is still
// starting (a program started at sign-in meets this) adding it fails: it is
// tried again every `retryEvery`, `retries` times, and again whenever
// Explorer announces a new notification area.
struct notifyIconOptions {
  // Shell_NotifyIconW unless set; tests put one here that fails at first.
  std::function<BOOL(DWORD, PNOTIFYICONDATAW)> notify;
  std::chrono::milliseconds retryEvery{5000};
  int retries = 12;
};

class notifyIcon {
 public:
  using action = std::function<void()>;

  // Creates the icon's hidden window on a new thread and waits until the
  // icon was added or the first try failed; fails only when the window
  // cannot be made ("register notification-area window", "create
  // notification-area window"). `show`, `quit` and `appeared` (the icon
  // arrived after a failed add; may be empty) run one after another on a
  // worker thread of the icon's, never on the icon's thread, so they may
  // block briefly but must not wait for close().
  static Result<std::unique_ptr<notifyIcon>> start(action show, action quit, action appeared = {},
                                                   notifyIconOptions options = {});
  ~notifyIcon();
  notifyIcon(const notifyIcon&) = delete;
  notifyIcon& operator=(const notifyIcon&) = delete;

  // Removes the icon, ends its thread, lets a running action finish and drops
  // those not yet started; none runs afterwards. Safe to call more than once;
  // not from within `show` or `quit`.
  void close();

  // The hidden window that owns the icon; null once closed.
  HWND window() const;

  // Any thread: the icon's tooltip (at most 127 characters; empty: the
  // program's name), kept when the icon is added again.
  void setToolTip(const std::wstring& text);
  std::wstring toolTip() const;

  // Whether the icon is in the notification area now, so that a hidden
  // window can be brought back through it.
  bool present() const;

  struct parts;  // known only to the icon's own source file

 private:
  notifyIcon();
  std::unique_ptr<parts> parts_;
};

}  // namespace ardvale::shell
