// Sets the process's time zone (the TZ variable, POSIX form such as "EST5")
// for one scope and puts the machine's back afterwards.
#pragma once

namespace ardvale::test {

class scopedTimeZone {
 public:
  explicit scopedTimeZone(const char* zone);
  ~scopedTimeZone();
  scopedTimeZone(const scopedTimeZone&) = delete;
  scopedTimeZone& operator=(const scopedTimeZone&) = delete;
};

}  // namespace ardvale::test
