/*
 * Checks how a Retry-After value becomes a wait, and the form of batch ids. The parser is given
 * the current time as an argument, so date rows have exact answers: 08:49:37 less a now of
 * 08:48:07 is 90 s. Unreadable values and past dates both give zero, while waits that are too long
 * are capped at a hundred years.
 */
#include "service/retry_after.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <regex>
#include <set>

#include "service/batch_id.h"

namespace ardvale::service {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Sun, 06 Nov 1994 08:49:37 GMT minus 90 seconds.
const system_clock::time_point kNow = sys_days(year(1994) / November / 6) + 8h + 48min + 7s;

TEST(RetryAfter, SecondsAndTheThreeDateForms) {
  struct Case {
    const char* value;
    nanoseconds wait;
  };
  const Case cases[] = {
      {"120", 120s},
      {"  7\t", 7s},
      {"+3", 3s},
      {"0", 0s},
      {"-5", 0s},
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 90s},   // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", 90s},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", 90s},        // asctime
      {" Sun, 06 Nov 1994 08:49:37 GMT ", 90s},
      {"Sun, 06 Nov 1994 08:48:07 GMT", 0s},  // now
      {"Sun, 06 Nov 1994 08:40:00 GMT", 0s},  // past
      {"Sun, 06 Nov 1994 08:49:37 UTC", 0s},  // HTTP dates are GMT
      {"Sun, 6 Nov 1994 08:49:37 GMT", 0s},   // two-digit day required
      {"Sun, 31 Feb 1994 08:49:37 GMT", 0s},  // no such day
      {"Sun, 06 Nov 1994 25:49:37 GMT", 0s},
      {"Sun Nov 06 08:49:37 1994", 90s},
      {"Sun Nov 6 08:49:37 1994", 0s},  // asctime pads the day with a blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, kNow), c.wait) << '"' << c.value << '"';
  }
}

std::string imfDate(sys_seconds when) {
  // Indexed by c_encoding(), which counts from Sunday as 0. Fixed English names keep the date
  // independent of the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_days day = floor<days>(when);
  const year_month_day date(day);
  const hh_mm_ss<seconds> clock(when - day);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[weekday(day).c_encoding()], unsigned(date.day()),
                     kMonths[unsigned(date.month()) - 1], int(date.year()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

TEST(RetryAfter, DatesCenturiesAwayAreBoundedEitherWay) {
  // A chrono year averages 365.2425 days, so the cap is 3,155,695,200 s. That fits in 64-bit
  // nanoseconds, which reach about 292 years; the distance to the year 9999 would not.
  const nanoseconds longest = duration_cast<seconds>(years(100));
  const sys_seconds lastKept = floor<seconds>(kNow) + duration_cast<seconds>(years(100));
  struct Case {
    const char* value;
    nanoseconds wait;
  };
  const Case cases[] = {
      {"99999999999999999999999", longest},
      {"Fri, 31 Dec 9999 23:59:59 GMT", longest},
      {"Thu, 01 Jan 0994 00:00:00 GMT", 0s},
      {"Mon Jan  1 00:00:00 0000", 0s},
      {"Sun, 06 Nov 1994 08:48:06 GMT", 0s},  // a second before now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRetryAfter(c.value, kNow), c.wait) << '"' << c.value << '"';
  }
  // The edges of the capped range, with a fraction of a second in `now`.
  const auto nowWithFraction = kNow + 250ms;
  const std::string atCap = imfDate(lastKept);
  const std::string pastCap = imfDate(lastKept + 1s);
  // The date has whole seconds while now is 250 ms further on, so the wait falls 250 ms short of
  // the cap. One second later it would be 750 ms over, and is cut to the cap.
  EXPECT_EQ(parseRetryAfter(atCap, nowWithFraction), longest - 250ms) << atCap;
  EXPECT_EQ(parseRetryAfter(pastCap, nowWithFraction), longest) << pastCap;
  // Two-digit RFC 850 years below 69 are in this century.
  auto in2030 = parseRetryAfter("Monday, 01-Jan-30 00:00:00 GMT", kNow);
  // Reading "30" as 1930 would give a past date and a wait of zero.
  EXPECT_GT(in2030, duration_cast<nanoseconds>(years(35)));
}

TEST(BatchID, VersionFourUUIDs) {
  // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, whose top
  // two bits are 10.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = newBatchID();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);

  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // With every bit set, the fixed bits show: ff becomes 4f in the seventh byte and bf in the
  // ninth.
  EXPECT_EQ(formatBatchID(ones, kNow), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // Without random bytes the id is made from the given time, in nanoseconds since the epoch.
  EXPECT_EQ(formatBatchID(std::nullopt, system_clock::time_point(nanoseconds(1700000000123456789))),
            "fallback-1700000000123456789");
}

}  // namespace
}  // namespace ardvale::service
