#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "platform/host_name.h"

namespace ardvale::platform {

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name) != 0) return {};
  name[HOST_NAME_MAX] = '\0';  // a truncated name may lack its terminator
  return std::string(name, strnlen(name, sizeof name));
}

}  // namespace ardvale::platform
