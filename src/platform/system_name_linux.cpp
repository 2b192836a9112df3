#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "platform/system_name.h"

namespace ardvale::platform {
namespace {

// PRETTY_NAME from os-release, without its quotes; empty when there is none.
std::string distribution() {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
      constexpr std::string_view key = "PRETTY_NAME=";
      if (!line.starts_with(key)) continue;
      std::string value = line.substr(key.size());
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

}  // namespace

std::string systemName() {
  std::string name = "Linux";
  utsname uts{};
  if (uname(&uts) == 0) name = std::string(uts.sysname) + " " + uts.release + " " + uts.machine;
  const std::string distro = distribution();
  if (!distro.empty()) name += ", " + distro;
  return name;
}

}  // namespace ardvale::platform
