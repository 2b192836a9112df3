#include "base/local_time.h"

namespace ardvale::timefmt::detail {

localTime localClock(std::time_t when) {
  localTime local;
  localtime_s(&local.fields, &when);
  // The local fields read back as if they were UTC differ from the instant by
  // the offset in force then, daylight saving included.
  std::tm asUTC = local.fields;
  local.utcOffset = static_cast<long>(_mkgmtime(&asUTC) - when);
  return local;
}

}  // namespace ardvale::timefmt::detail
