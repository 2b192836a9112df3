#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/windows_helpers_win.h"
#include "support/environment.h"

namespace ardvale::test {

// The C runtime reads TZ again only when asked to.
static void noteTimeZone(const char* name) {
  if (std::string_view(name) == "TZ") _tzset();
}

bool filesHaveModes() { return false; }

bool tokenKeyIsAFile() { return false; }

bool httpClientsKeepOwnConnections() { return false; }

// Values travel as UTF-16, so that a path under a profile folder such as
// C:\users\José survives: the narrow calls use the ANSI code page.
std::optional<std::string> environmentValue(const char* name) {
  if (const wchar_t* value = _wgetenv(platform::win::widen(name).c_str())) {
    return platform::win::narrow(value);
  }
  return std::nullopt;
}

void setEnvironment(const char* name, const std::string& value) {
  _wputenv_s(platform::win::widen(name).c_str(), platform::win::widen(value).c_str());
  noteTimeZone(name);
}

void unsetEnvironment(const char* name) {
  _wputenv_s(platform::win::widen(name).c_str(), L"");  // an empty value removes the variable
  noteTimeZone(name);
}

}  // namespace ardvale::test
