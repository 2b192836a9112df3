// The process environment for tests, the same way on every system
// (environment_linux.cpp, environment_win.cpp).
#pragma once

#include <optional>
#include <string>

namespace ardvale::test {

std::optional<std::string> environmentValue(const char* name);
void setEnvironment(const char* name, const std::string& value);
void unsetEnvironment(const char* name);

// Whether files and folders carry POSIX permission bits here (not on
// Windows, where the profile's access list keeps them private).
bool filesHaveModes();

// Whether the key that seals the account token is a file of the program's
// own in a test's configuration folder (Linux without a keyring), rather
// than kept by the system (Windows' DPAPI).
bool tokenKeyIsAFile();

// Whether each HTTP client keeps connections of its own (libcurl), rather
// than the system's HTTP stack pooling them for the whole process (WinHTTP
// under Wine).
bool httpClientsKeepOwnConnections();

// Sets the process's time zone (the TZ variable, POSIX form such as "EST5")
// for one scope and puts the machine's back afterwards.
class scopedTimeZone {
 public:
  explicit scopedTimeZone(const char* zone);
  ~scopedTimeZone();
  scopedTimeZone(const scopedTimeZone&) = delete;
  scopedTimeZone& operator=(const scopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace ardvale::test
