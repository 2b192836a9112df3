/*
 * Checks the conversion between clock times and RFC 3339 text in both directions: local time with
 * its offset, UTC with and without a fraction, and parsing. The tests share one instant,
 * 1797402000 seconds after the epoch, so the forms can be compared with each other.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include "support/environment.h"

namespace ardvale::timefmt {
namespace {

using namespace std::chrono;

// Adds in nanoseconds before casting to the clock's own tick; the 10 ns case needs a clock that
// fine.
SysTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  return SysTime{duration_cast<system_clock::duration>(std::chrono::seconds{seconds} +
                                                       nanoseconds{nanos})};
}

TEST(Time, LocalNanoCarriesOffset) {
  {
    test::scopedTimeZone utc("UTC");
    EXPECT_EQ(localNano(at(1797402000, 10)), "2026-12-16T06:20:00.00000001Z");
  }
  // A POSIX zone five hours west of UTC without daylight saving, so 06:20 becomes 01:20. The
  // braces above end the UTC zone first.
  test::scopedTimeZone eastern("EST5");
  EXPECT_EQ(localNano(at(1797402000)), "2026-12-16T01:20:00-05:00");
}

TEST(Time, UtcForms) {
  struct Case {
    SysTime t;
    const char* seconds;
    const char* nano;
  };
  const Case cases[] = {
      {at(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(1797402000, 500'000'000), "2026-12-16T06:20:00Z", "2026-12-16T06:20:00.5Z"},
      {at(1797402000, 123'456'789), "2026-12-16T06:20:00Z", "2026-12-16T06:20:00.123456789Z"},
      {at(1797402000, 1000), "2026-12-16T06:20:00Z", "2026-12-16T06:20:00.000001Z"},
      {at(-1, 0), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utcSeconds(c.t), c.seconds);
    // Trailing zeros of the fraction are dropped, and so is the point on a whole second: 1000 ns
    // gives ".000001".
    EXPECT_EQ(utcNano(c.t), c.nano);
  }
}

TEST(Time, ParseRoundTripsAndRejectsGarbage) {
  EXPECT_EQ(parseRFC3339("2026-12-16T06:20:00.123456789Z"), at(1797402000, 123'456'789));
  EXPECT_EQ(parseRFC3339("2026-12-16T08:20:00+02:00"), at(1797402000));
  EXPECT_EQ(parseRFC3339("2026-12-16T01:20:00.5-05:00"), at(1797402000, 500'000'000));
  for (const char* bad : {"", "2026-12-16", "2026-12-16T06:20:00", "2026-13-01T00:00:00Z",
                          "2026-12-16T06:20:00.Z", "2026-12-16T06:20:00Zjunk", "yesterday",
                          // beyond the clock's range: refused, never wrapped round
                          "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z",
                          "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
  }
  // A signed 64-bit nanosecond count runs from 1677-09-21 00:12:43 to 2262-04-11 23:47:16, so
  // these are the outermost midnights it can hold.
  EXPECT_TRUE(parseRFC3339("2262-04-11T00:00:00Z"));
  EXPECT_TRUE(parseRFC3339("1677-09-22T00:00:00Z"));
}

}  // namespace
}  // namespace ardvale::timefmt
