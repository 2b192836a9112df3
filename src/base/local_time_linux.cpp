/*
 * Splits an instant into local fields with localtime_r, which also fills in the UTC offset.
 */
#include "base/local_time.h"

namespace ardvale::timefmt::detail {

localTime localClock(std::time_t when) {
  localTime local;
  localtime_r(&when, &local.fields);
  local.utcOffset = local.fields.tm_gmtoff;
  return local;
}

}  // namespace ardvale::timefmt::detail
