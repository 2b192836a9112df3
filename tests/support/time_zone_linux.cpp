/*
 * Overrides TZ and calls tzset() so that the C library rereads it.
 */
#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace ardvale::test {

scopedTimeZone::scopedTimeZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

scopedTimeZone::~scopedTimeZone() {
  unsetenv("TZ");
  tzset();
}

}  // namespace ardvale::test
