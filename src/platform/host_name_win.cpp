/*
 * Asks Windows for the DNS host name and converts it from UTF-16, giving an empty text on failure.
 */
#include <windows.h>

#include "platform/host_name.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::platform {

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return {};
  // On success `size` excludes the terminating NUL.
  return win::narrow(std::wstring_view(name, size));
}

}  // namespace ardvale::platform
