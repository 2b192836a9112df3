// Small helpers that the Windows bodies of this module share: text between
// the program's UTF-8 and Windows' UTF-16, and the system's error messages.
#pragma once

#include <windows.h>
// after windows.h
#include <shlobj.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardvale::platform::win {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// Bytes that another program wrote in the code page `codePage` (a console
// program's output is in the OEM code page, CP_OEMCP), as UTF-8.
std::string textFromCodePage(std::string_view bytes, UINT codePage);

// The system's message for an error code (GetLastError's), in UTF-8.
std::string systemMessage(DWORD code);
// "<step> <path>: <system message>".
Error systemError(std::string_view step, const std::filesystem::path& path, DWORD code);

// The full path of the running program's file.
Result<std::wstring> programPath();

// A folder of the signed-in user's as the shell knows it, rather than read
// from the environment, which a parent process may have changed; "%<variable>%
// is not defined" when it has none.
Result<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id, std::string_view variable);

// The local (not roaming) application data folder.
Result<std::filesystem::path> localAppDataDir();

// Closes a handle when it goes.
class ownedHandle {
 public:
  explicit ownedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ownedHandle(const ownedHandle&) = delete;
  ownedHandle& operator=(const ownedHandle&) = delete;
  ~ownedHandle() { close(); }
  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return h;
  }
  // Closes now; false when the system reported a failure.
  bool close() {
    bool ok = true;
    if (valid()) ok = CloseHandle(handle_) != 0;
    handle_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE handle_;
};

}  // namespace ardvale::platform::win
