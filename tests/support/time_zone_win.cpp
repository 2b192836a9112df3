#include "support/time_zone.h"

#include <cstdlib>
#include <ctime>

namespace ardvale::test {

scopedTimeZone::scopedTimeZone(const char* zone) {
  _putenv_s("TZ", zone);
  _tzset();
}

scopedTimeZone::~scopedTimeZone() {
  _putenv_s("TZ", "");  // an empty value removes the variable
  _tzset();
}

}  // namespace ardvale::test
