#include <fmt/format.h>
#include <windows.h>

#include "platform/system_name.h"

namespace ardvale::platform {

std::string systemName() {
  // GetVersionEx answers what the program's manifest names, not the real
  // version: ntdll's RtlGetVersion tells the truth.
  using getVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto rtlGetVersion = ntdll ? reinterpret_cast<getVersion>(
                                   reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                             : nullptr;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!rtlGetVersion || rtlGetVersion(&info) != 0) return "Windows";
  return fmt::format("Windows {}.{} build {}", info.dwMajorVersion, info.dwMinorVersion,
                     info.dwBuildNumber);
}

}  // namespace ardvale::platform
