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
// Exit status 0 when done, 1 when the window cannot be found or refused.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

HWND programWindow() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (HWND found = FindWindowW(L"ArdvaleCompanionWindow", nullptr)) return found;
    Sleep(100);
  }
  return nullptr;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: window_control close|minimise|restore|quit|end-session\n");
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
