// The machine's local time of an instant, as each system's C library gives
// it (local_time_linux.cpp, local_time_win.cpp).
#pragma once

#include <ctime>

namespace ardvale::timefmt::detail {

struct localTime {
  std::tm fields{};     // the local date and clock
  long utcOffset = 0;  // seconds east of UTC at that instant
};

localTime localClock(std::time_t when);

}  // namespace ardvale::timefmt::detail
