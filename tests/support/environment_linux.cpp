/*
 * Implements the tests' environment access on Linux with the C library's calls, and gives this
 * platform's fixed answers; both functions that change a variable then refresh the time zone if it
 * was TZ.
 */
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "support/environment.h"

namespace ardvale::test {

// The C library reads TZ again only when asked to.
static void noteTimeZone(const char* name) {
  if (std::string_view(name) == "TZ") tzset();
}

bool filesHaveModes() { return true; }

bool tokenKeyIsAFile() { return true; }

bool httpClientsKeepOwnConnections() { return true; }

std::optional<std::string> environmentValue(const char* name) {
  // Copied at once, because a later change to the environment can invalidate getenv's pointer.
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

void setEnvironment(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
  noteTimeZone(name);
}

void unsetEnvironment(const char* name) {
  ::unsetenv(name);
  noteTimeZone(name);
}

}  // namespace ardvale::test
