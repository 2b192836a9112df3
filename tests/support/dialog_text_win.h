// What the unattended tests' answer programs read of a dialog: the text of
// its Static controls, printed as one line of UTF-8.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace ardvale::testing {

inline std::wstring dialogText(HWND dialog) {
  std::wstring text;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM into) -> BOOL {
        wchar_t className[32]{};
        GetClassNameW(child, className, 32);
        if (std::wstring(className) == L"Static") {
          wchar_t buffer[2048]{};
          GetWindowTextW(child, buffer, 2048);
          *reinterpret_cast<std::wstring*>(into) += buffer;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

inline void printLine(const std::wstring& text) {
  char utf8[8192]{};
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8, sizeof utf8 - 1, nullptr, nullptr);
  std::printf("%s\n", utf8);
  std::fflush(stdout);
}

}  // namespace ardvale::testing
