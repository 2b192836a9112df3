/*
 * Finds Npcap on Windows by probing for files under the system directory, and words its state for
 * the user.
 */
#include <windows.h>

#include "capture/backend.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::capture {

npcapStatus detectNpcap() {
  const wchar_t* systemRoot = _wgetenv(L"SystemRoot");
  const std::string windowsDirectory =
      npcapWindowsDirectory(systemRoot ? platform::win::narrow(systemRoot) : std::string());
  return detectNpcapAt(windowsDirectory, [](const std::string& path) {
    // Any attributes count as present, so a directory passes too; a failed query reads as absent.
    return GetFileAttributesW(platform::win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  });
}

std::string waitingForDriverDetail(const npcapStatus&) { return "waiting for Npcap"; }

std::string captureReadinessLine(const npcapStatus& status) {
  // The label is padded to 16 columns, as wide as the Linux one.
  return "Npcap           " + status.State;
}

}  // namespace ardvale::capture
