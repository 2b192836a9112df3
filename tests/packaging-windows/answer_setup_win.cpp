// Walks the installer's own pages for an unattended test: presses "Install"
// on its first page, then waits for the message box whose text names
// `needle`, prints that text on standard output and answers it "No".
//   answer_setup.exe TITLE NEEDLE
// Exit status 0 when such a box was answered, 1 when none came in about a
// minute.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/dialog_text_win.h"

namespace {

struct found {
  std::wstring title;
  std::vector<HWND> windows;
};

BOOL CALLBACK collectWindow(HWND window, LPARAM into) {
  auto* f = reinterpret_cast<found*>(into);
  wchar_t className[32]{}, title[256]{};
  GetClassNameW(window, className, 32);
  GetWindowTextW(window, title, 256);
  std::wstring name = title;
  // NSIS ends its caption with a blank.
  while (!name.empty() && name.back() == L' ') name.pop_back();
  if (std::wstring(className) == L"#32770" && f->title == name && IsWindowVisible(window)) {
    f->windows.push_back(window);
  }
  return TRUE;
}

std::wstring wide(const char* text) {
  std::wstring out(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), static_cast<int>(out.size()));
  out.resize(out.size() - 1);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: answer_setup.exe TITLE NEEDLE\n");
    return 2;
  }
  const std::wstring needle = wide(argv[2]);
  found f{wide(argv[1]), {}};
  HWND pressed = nullptr;
  for (int attempt = 0; attempt < 600; ++attempt, Sleep(100)) {
    f.windows.clear();
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&f));
    for (HWND window : f.windows) {
      const std::wstring text = ardvale::testing::dialogText(window);
      if (text.find(needle) != std::wstring::npos) {
        ardvale::testing::printLine(text);
        PostMessageW(window, WM_COMMAND, IDNO, 0);
        return 0;
      }
      if (!pressed) {
        // The installer's window on its first page: its default button installs.
        PostMessageW(window, WM_COMMAND, IDOK, 0);
        pressed = window;
      }
    }
  }
  std::fprintf(stderr, "no message box with that text came; %s\n",
               pressed ? "the first page was answered" : "no window of that title came");
  EnumWindows(
      [](HWND window, LPARAM) -> BOOL {
        wchar_t className[64]{}, title[256]{};
        GetClassNameW(window, className, 64);
        GetWindowTextW(window, title, 256);
        if (IsWindowVisible(window))
          std::fprintf(stderr, "  window %ls \"%ls\"\n", className, title);
        return TRUE;
      },
      0);
  return 1;
}
