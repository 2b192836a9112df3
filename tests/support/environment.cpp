/*
 * Overrides TZ for one scope, then restores the saved value or removes a variable that was unset.
 */
#include "support/environment.h"

namespace ardvale::test {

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
