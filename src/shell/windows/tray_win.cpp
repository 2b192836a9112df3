#include "shell/windows/tray_win.h"

#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "shell/common/call_workers.h"

namespace ardvale::shell {

struct notifyIcon::parts {
  action show;
  action quit;
  action appeared;
  notifyIconOptions options;
  std::atomic<bool> present = false;
  // One worker, so that the actions run in the order the user chose them.
  callWorkers actions{1};
  std::thread thread;
  HWND window = nullptr;  // written by the icon's thread before start() returns
  // The icon's thread only:
  HICON image = nullptr;
  bool ownImage = false;  // loaded from the program's resources, destroyed at the end
  UINT taskbarCreated = 0;
  int retriesLeft = 0;
  std::mutex tipMu;
  std::wstring tip;  // guarded by tipMu; empty: the program's name
};

namespace {

constexpr const wchar_t* kTip = L"Ardvale Companion";

// The program's own icon when its file has one (resource 1), else the
// system's application icon.
HICON loadImage(HINSTANCE module, bool& own) {
  auto* image = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON),
                                              GetSystemMetrics(SM_CYSMICON), LR_DEFAULTCOLOR));
  own = image != nullptr;
  if (own) return image;
  return LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION, in its wide form
}

NOTIFYICONDATAW iconData(HWND window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kNotifyIconId;
  return data;
}

void putTip(notifyIcon::parts* p, NOTIFYICONDATAW& data) {
  std::lock_guard lock(p->tipMu);
  wcsncpy(data.szTip, p->tip.empty() ? kTip : p->tip.c_str(), std::size(data.szTip) - 1);
}

bool addIcon(notifyIcon::parts* p, HWND window) {
  NOTIFYICONDATAW data = iconData(window);
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  data.uCallbackMessage = kNotifyCallbackMessage;
  data.hIcon = p->image;
  putTip(p, data);
  return p->options.notify(NIM_ADD, &data);
}

// Adds the icon; on failure tries again later, up to the options' count of
// tries from now. True when the icon is there.
bool addOrRetry(notifyIcon::parts* p, HWND window) {
  if (addIcon(p, window)) {
    KillTimer(window, kAddAgainTimer);
    p->present.store(true);
    return true;
  }
  p->present.store(false);
  p->retriesLeft = p->options.retries;
  if (p->retriesLeft > 0) {
    SetTimer(window, kAddAgainTimer, static_cast<UINT>(p->options.retryEvery.count()), nullptr);
  }
  return false;
}

void addAgain(notifyIcon::parts* p, HWND window) {
  if (addIcon(p, window)) {
    KillTimer(window, kAddAgainTimer);
    p->present.store(true);
    if (p->appeared) p->actions.post(p->appeared);
  } else if (--p->retriesLeft <= 0) {
    KillTimer(window, kAddAgainTimer);
  }
}

// Shows the menu at the cursor and returns the chosen command, 0 when none.
UINT_PTR runMenu(HWND window) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return 0;
  AppendMenuW(menu, MF_STRING, kShowCommand, L"Show Ardvale Companion");
  AppendMenuW(menu, MF_STRING, kQuitCommand, L"Quit");
  POINT at{};
  GetCursorPos(&at);
  // In the foreground, so that a click elsewhere closes the menu.
  SetForegroundWindow(window);
  auto chosen =
      static_cast<UINT_PTR>(TrackPopupMenu(menu, TPM_RETURNCMD, at.x, at.y, 0, window, nullptr));
  // Lets the menu open again at the next click.
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return chosen;
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Set right after the window is made, before the icon exists; the parts
  // outlive the window, which is destroyed on this thread before close()
  // returns.
  auto* p = reinterpret_cast<notifyIcon::parts*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (p && message == kNotifyCallbackMessage) {
    switch (static_cast<UINT>(lparam)) {
      case WM_LBUTTONUP:
        p->actions.post(p->show);
        break;
      case WM_RBUTTONUP:
        switch (runMenu(window)) {
          case kShowCommand:
            p->actions.post(p->show);
            break;
          case kQuitCommand:
            p->actions.post(p->quit);
            break;
        }
        break;
    }
    return 0;
  }
  // Explorer started (again): its new notification area has no icon of ours.
  if (p && p->taskbarCreated != 0 && message == p->taskbarCreated) {
    const bool wasPresent = p->present.load();
    if (addOrRetry(p, window) && !wasPresent && p->appeared) p->actions.post(p->appeared);
    return 0;
  }
  if (p && message == WM_TIMER && wparam == kAddAgainTimer) {
    addAgain(p, window);
    return 0;
  }
  if (p && message == kNotifyTipMessage) {
    NOTIFYICONDATAW data = iconData(window);
    data.uFlags = NIF_TIP;
    putTip(p, data);
    if (p->present.load()) p->options.notify(NIM_MODIFY, &data);
    return 0;
  }
  switch (message) {
    case kNotifyCloseMessage:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      // Here rather than at the close message, so that no way of ending the
      // window leaves an icon behind.
      KillTimer(window, kAddAgainTimer);
      NOTIFYICONDATAW data = iconData(window);
      Shell_NotifyIconW(NIM_DELETE, &data);
      PostQuitMessage(0);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The icon's thread: makes the window and the icon, reports the outcome,
// then serves the window's messages until it is destroyed. What it made is
// released before it reports a failure.
void run(notifyIcon::parts* p, std::promise<std::optional<Error>> started) {
  HINSTANCE module = GetModuleHandleW(nullptr);
  p->image = loadImage(module, p->ownImage);
  auto releaseImage = [p] {
    if (p->ownImage) DestroyIcon(p->image);
  };
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = windowProcedure;
  windowClass.hInstance = module;
  windowClass.hIcon = p->image;
  windowClass.hIconSm = p->image;
  windowClass.lpszClassName = kNotifyIconClass;
  if (!RegisterClassExW(&windowClass)) {
    releaseImage();
    started.set_value(Error::New("register notification-area window"));
    return;
  }
  p->taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window, never shown: a message-only window would not hear
  // the broadcast that Explorer has started again.
  HWND window = CreateWindowExW(0, kNotifyIconClass, kNotifyIconClass, 0, 0, 0, 0, 0, nullptr,
                                nullptr, module, nullptr);
  if (!window) {
    UnregisterClassW(kNotifyIconClass, module);
    releaseImage();
    started.set_value(Error::New("create notification-area window"));
    return;
  }
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(p));
  // A failed first add is tried again from this thread's message loop.
  addOrRetry(p, window);
  p->window = window;
  started.set_value(std::nullopt);

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  UnregisterClassW(kNotifyIconClass, module);
  releaseImage();
}

}  // namespace

notifyIcon::notifyIcon() : parts_(std::make_unique<parts>()) {}

Result<std::unique_ptr<notifyIcon>> notifyIcon::start(action show, action quit, action appeared,
                                                      notifyIconOptions options) {
  std::unique_ptr<notifyIcon> icon(new notifyIcon());
  icon->parts_->show = std::move(show);
  icon->parts_->quit = std::move(quit);
  icon->parts_->appeared = std::move(appeared);
  if (!options.notify) options.notify = Shell_NotifyIconW;
  icon->parts_->options = std::move(options);
  std::promise<std::optional<Error>> started;
  auto outcome = started.get_future();
  icon->parts_->thread = std::thread(run, icon->parts_.get(), std::move(started));
  if (std::optional<Error> err = outcome.get()) {
    icon->close();  // joins the thread, which has ended
    return fail(std::move(*err));
  }
  return icon;
}

notifyIcon::~notifyIcon() {
  close();
}

void notifyIcon::close() {
  if (parts_->window) PostMessageW(parts_->window, kNotifyCloseMessage, 0, 0);
  if (parts_->thread.joinable()) parts_->thread.join();
  parts_->window = nullptr;
  parts_->present.store(false);
  // Only the icon's thread starts actions, and it has ended: the action
  // running now is the last.
  parts_->actions.stop();
}

void notifyIcon::setToolTip(const std::wstring& text) {
  {
    std::lock_guard lock(parts_->tipMu);
    parts_->tip = text;
  }
  if (parts_->window) PostMessageW(parts_->window, kNotifyTipMessage, 0, 0);
}

std::wstring notifyIcon::toolTip() const {
  std::lock_guard lock(parts_->tipMu);
  return parts_->tip.empty() ? kTip : parts_->tip;
}

HWND notifyIcon::window() const {
  return parts_->window;
}

bool notifyIcon::present() const {
  return parts_->window && parts_->present.load();
}

}  // namespace ardvale::shell
