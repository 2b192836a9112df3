// Answers the program's message box for an unattended test: waits up to
// about 30 s for a dialog titled "Ardvale Companion", prints its text on
// standard output and presses its OK button. Exit status 0 when a box was
// answered, 1 when none came.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

BOOL CALLBACK collectText(HWND child, LPARAM text) {
  wchar_t className[32]{};
  GetClassNameW(child, className, 32);
  if (std::wstring(className) == L"Static") {
    wchar_t buffer[2048]{};
    GetWindowTextW(child, buffer, 2048);
    *reinterpret_cast<std::wstring*>(text) += buffer;
  }
  return TRUE;
}

}  // namespace

int main() {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (HWND box = FindWindowW(L"#32770", L"Ardvale Companion")) {
      std::wstring text;
      EnumChildWindows(box, collectText, reinterpret_cast<LPARAM>(&text));
      char utf8[8192]{};
      WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
      std::printf("%s\n", utf8);
      std::fflush(stdout);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return 0;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "no message box came\n");
  return 1;
}
