#include "support/environment.h"

#include <cstdlib>

namespace ardvale::test {

std::optional<std::string> environmentValue(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

scopedTimeZone::scopedTimeZone(const char* zone) : saved_(environmentValue("TZ")) {
  setEnvironment("TZ", zone);
}

scopedTimeZone::~scopedTimeZone() {
  if (saved_) {
    setEnvironment("TZ", *saved_);
  } else {
    unsetEnvironment("TZ");
  }
}

}  // namespace ardvale::test
