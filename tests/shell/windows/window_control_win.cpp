// Does to the running program's window what Windows, Explorer or the user
// would, for the window tests under Wine:
//   window_control close        the close button (WM_CLOSE)
//   window_control minimise     the minimise button
//   window_control restore      restored from the taskbar
//   window_control quit         what the installer asks before it replaces
//                               the program ("ArdvaleCompanionQuit")
//   window_control end-session  sign-out: WM_QUERYENDSESSION, then
//                               WM_ENDSESSION; prints the answer and how long
//                               the window took over each
//   window_control save-as TITLE PATH
//                               in the save dialog titled TITLE, the file
//                               name PATH and Save, as a user would
//   window_control dialog-open TITLE
//                               exit status 0 while a window titled TITLE is
//                               shown, 1 when none is
// Exit status 0 when done, 1 when the window cannot be found or refused.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

HWND programWindow() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (HWND found = FindWindowW(L"ArdvaleCompanionWindow", nullptr)) return found;
    Sleep(100);
  }
  return nullptr;
}

std::wstring wide(const char* text) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
  return out;
}

HWND shownWindowTitled(const std::wstring& title) {
  HWND found = FindWindowW(nullptr, title.c_str());
  return found && IsWindowVisible(found) ? found : nullptr;
}

// The dialog's file name box: the edit that holds the name the program
// proposed (the dialog's other boxes start empty).
HWND fileNameBox(HWND dialog) {
  HWND box = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM found) -> BOOL {
        wchar_t className[32] = {};
        GetClassNameW(child, className, 32);
        // Sent, not GetWindowText: the box is another program's.
        if (lstrcmpiW(className, L"Edit") != 0 || SendMessageW(child, WM_GETTEXTLENGTH, 0, 0) == 0) {
          return TRUE;
        }
        *reinterpret_cast<HWND*>(found) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&box));
  return box;
}

int saveAs(const std::wstring& title, const std::wstring& path) {
  HWND dialog = nullptr;
  for (int attempt = 0; attempt < 200 && !dialog; ++attempt) {
    dialog = shownWindowTitled(title);
    if (!dialog) Sleep(100);
  }
  if (!dialog) {
    std::fprintf(stderr, "no dialog titled as asked\n");
    return 1;
  }
  HWND box = nullptr;
  for (int attempt = 0; attempt < 50 && !box; ++attempt) {
    box = fileNameBox(dialog);
    if (!box) Sleep(100);
  }
  if (!box) {
    std::fprintf(stderr, "the dialog has no file name box; its windows:\n");
    EnumChildWindows(
        dialog,
        [](HWND child, LPARAM) -> BOOL {
          wchar_t className[64] = {};
          GetClassNameW(child, className, 64);
          std::fprintf(stderr, "  %ls id %d, %d characters\n", className, GetDlgCtrlID(child),
                       static_cast<int>(SendMessageW(child, WM_GETTEXTLENGTH, 0, 0)));
          return TRUE;
        },
        0);
    return 1;
  }
  SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
  // Posted: a question the dialog asks next must not hold this program.
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
  return 0;
}

// Sends `message` as Windows does at sign-out, with its time limit.
bool sendTimed(HWND window, UINT message, WPARAM wparam, LPARAM lparam, const char* name) {
  const auto start = std::chrono::steady_clock::now();
  DWORD_PTR answer = 0;
  const LRESULT sent = SendMessageTimeoutW(window, message, wparam, lparam, SMTO_BLOCK, 5000,
                                           &answer);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  std::printf("%s answered %lld after %lld ms%s\n", name, static_cast<long long>(answer),
              static_cast<long long>(ms), sent ? "" : " (timed out)");
  return sent != 0;
}

// Runs this thread's messages for `ms` milliseconds.
void pump(DWORD ms) {
  const DWORD until = GetTickCount() + ms;
  while (GetTickCount() < until) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    Sleep(20);
  }
}

// As Alt+Tab to another program and back: a window of this program takes
// the activation and the keyboard's focus, then the program's window gets
// them back.
int focusAwayAndBack(HWND window) {
  HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300,
                               200, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!other) return 1;
  SetForegroundWindow(other);
  SetFocus(other);
  pump(700);
  SetForegroundWindow(window);
  pump(700);
  DestroyWindow(other);
  return 0;
}

// What another program reads from the clipboard, as UTF-8.
int printClipboard() {
  if (!OpenClipboard(nullptr)) return 1;
  std::string text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      const int size = WideCharToMultiByte(CP_UTF8, 0, chars, -1, nullptr, 0, nullptr, nullptr);
      if (size > 1) {
        text.resize(size - 1);
        WideCharToMultiByte(CP_UTF8, 0, chars, -1, text.data(), size, nullptr, nullptr);
      }
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "save-as") == 0) return saveAs(wide(argv[2]), wide(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "dialog-open") == 0) {
    return shownWindowTitled(wide(argv[2])) ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "clipboard") == 0) return printClipboard();
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: window_control close|close-and-show|minimise|restore|move|focus-away-and-back|quit|end-session\n"
                 "       window_control save-as TITLE PATH | dialog-open TITLE\n");
    return 2;
  }
  HWND window = programWindow();
  if (!window) {
    std::fprintf(stderr, "the program's window was not found\n");
    return 1;
  }
  const char* command = argv[1];
  if (std::strcmp(command, "close") == 0) return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
  if (std::strcmp(command, "minimise") == 0) {
    ShowWindow(window, SW_MINIMIZE);
    return 0;
  }
  if (std::strcmp(command, "restore") == 0) {
    ShowWindow(window, SW_RESTORE);
    return 0;
  }
  if (std::strcmp(command, "move") == 0) {
    RECT at{};
    GetWindowRect(window, &at);
    return SetWindowPos(window, nullptr, at.left + 40, at.top + 30, 0, 0, SWP_NOSIZE | SWP_NOZORDER) ? 0 : 1;
  }
  if (std::strcmp(command, "focus-away-and-back") == 0) return focusAwayAndBack(window);
  if (std::strcmp(command, "close-and-show") == 0) {
    // Closed to the tray, then shown again at once, as a second launch asks.
    PostMessageW(window, WM_CLOSE, 0, 0);
    for (int i = 0; i < 100 && IsWindowVisible(window); ++i) Sleep(20);
    return PostMessageW(window, RegisterWindowMessageW(L"ArdvaleCompanionShow"), 0, 0) ? 0 : 1;
  }
  if (std::strcmp(command, "quit") == 0) {
    return PostMessageW(window, RegisterWindowMessageW(L"ArdvaleCompanionQuit"), 0, 0) ? 0 : 1;
  }
  if (std::strcmp(command, "end-session") == 0) {
    if (!sendTimed(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, "WM_QUERYENDSESSION")) {
      return 1;
    }
    return sendTimed(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, "WM_ENDSESSION") ? 0 : 1;
  }
  std::fprintf(stderr, "unknown command %s\n", command);
  return 2;
}
