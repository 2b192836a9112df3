// Answers the program's message box for an unattended test: waits up to
// about 30 s for a dialog titled "Ardvale Companion", prints its text on
// standard output and presses its OK button. Exit status 0 when a box was
// answered, 1 when none came.
#include <windows.h>

#include <cstdio>
#include <string>

#include "support/dialog_text_win.h"

int main() {
  for (int attempt = 0; attempt < 300; ++attempt) {
    if (HWND box = FindWindowW(L"#32770", L"Ardvale Companion")) {
      ardvale::testing::printLine(ardvale::testing::dialogText(box));
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return 0;
    }
    Sleep(100);
  }
  std::fprintf(stderr, "no message box came\n");
  return 1;
}
