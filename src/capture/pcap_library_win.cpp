#include <windows.h>

#include <filesystem>
#include <string>

#include "capture/pcap_library.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::capture {
namespace {

template <typename Function>
bool resolve(HMODULE module, const char* name, Function& function) {
  FARPROC address = GetProcAddress(module, name);
  function = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return address != nullptr;
}

// Loads wpcap.dll from the driver's folder under the system directory, never
// from the search path: a wpcap.dll in the program's or the current folder
// must not be picked up. The folder is made the DLL directory first so that
// wpcap.dll finds Packet.dll beside it.
Result<const PcapLibrary*> load() {
  wchar_t system[MAX_PATH] = {};
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    return fail(Error::New("find the system folder: " + platform::win::systemMessage(GetLastError())));
  }
  const std::filesystem::path folder = std::filesystem::path(std::wstring(system, length)) / L"Npcap";
  if (!SetDllDirectoryW(folder.c_str())) {
    return fail(platform::win::systemError("use the DLL folder", folder, GetLastError()));
  }
  HMODULE module = LoadLibraryExW((folder / L"wpcap.dll").c_str(), nullptr,
                                  LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    return fail(platform::win::systemError("load Npcap's wpcap.dll from", folder, GetLastError()));
  }
  static PcapLibrary library;
  const bool complete =
      resolve(module, "pcap_findalldevs", library.findalldevs) &&
      resolve(module, "pcap_freealldevs", library.freealldevs) &&
      resolve(module, "pcap_open_live", library.open_live) &&
      resolve(module, "pcap_compile", library.compile) &&
      resolve(module, "pcap_setfilter", library.setfilter) &&
      resolve(module, "pcap_freecode", library.freecode) &&
      resolve(module, "pcap_geterr", library.geterr) &&
      resolve(module, "pcap_datalink", library.datalink) &&
      resolve(module, "pcap_dispatch", library.dispatch) &&
      resolve(module, "pcap_breakloop", library.breakloop) &&
      resolve(module, "pcap_close", library.close) &&
      resolve(module, "pcap_lib_version", library.lib_version);
  if (!complete) {
    FreeLibrary(module);
    return fail(Error::New("Npcap's wpcap.dll lacks functions capture needs; reinstall Npcap"));
  }
  return &library;  // the library stays loaded for the process
}

}  // namespace

Result<const PcapLibrary*> pcapLibrary() {
  static const Result<const PcapLibrary*> loaded = load();
  return loaded;
}

}  // namespace ardvale::capture
