#include <cstdlib>
#include <ctime>
#include <string_view>

#include "support/environment.h"

namespace ardvale::test {

// The C runtime reads TZ again only when asked to.
static void noteTimeZone(const char* name) {
  if (std::string_view(name) == "TZ") _tzset();
}

bool filesHaveModes() { return false; }

bool tokenKeyIsAFile() { return false; }

bool httpClientsKeepOwnConnections() { return false; }

void setEnvironment(const char* name, const std::string& value) {
  _putenv_s(name, value.c_str());
  noteTimeZone(name);
}

void unsetEnvironment(const char* name) {
  _putenv_s(name, "");  // an empty value removes the variable
  noteTimeZone(name);
}

}  // namespace ardvale::test
