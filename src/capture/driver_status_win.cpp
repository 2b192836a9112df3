#include <windows.h>

#include "capture/backend.h"
#include "capture/pcap_library.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::capture {

npcapStatus detectNpcap() {
  const wchar_t* systemRoot = _wgetenv(L"SystemRoot");
  const std::string windowsDirectory =
      npcapWindowsDirectory(systemRoot ? platform::win::narrow(systemRoot) : std::string());
  npcapStatus found = detectNpcapAt(windowsDirectory, [](const std::string& path) {
    return GetFileAttributesW(platform::win::widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  });
  if (found.State == "installed") {
    // Capture loads the library anyway; its version is what support asks.
    if (auto library = pcapLibrary()) found.Detail = (*library)->lib_version();
  }
  return found;
}

std::string waitingForDriverDetail(const npcapStatus&) { return "waiting for Npcap"; }

std::string captureReadinessLine(const npcapStatus& status) {
  return "Npcap           " + status.State;
}

}  // namespace ardvale::capture
