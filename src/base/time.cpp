/*
 * Writes instants as RFC 3339 text and reads them back. The writers split a time into whole
 * seconds and nanoseconds, then join the texts from dateTime, fraction and, for local time,
 * offsetText. Local time comes from detail::localClock, whose offset is added to the seconds
 * before the date is worked out. parseRFC3339 goes the other way, checking the fixed-width part
 * first and then the optional fraction and the zone.
 */
#include "base/time.h"

#include <ctime>

#include "base/local_time.h"

#include <fmt/format.h>

namespace ardvale::timefmt {
namespace {

using namespace std::chrono;

struct Split {
  std::int64_t seconds;  // since the epoch, floored
  std::int64_t nanos;    // 0..999,999,999
};

Split split(SysTime t) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns gives 0 and -1, which
  // becomes second -1 with 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, rem};
}

std::string dateTime(std::int64_t seconds) {
  // Rounds down, not toward zero, so second -1 falls on 1969-12-31 with 23:59:59 left over.
  auto days = floor<std::chrono::days>(sys_seconds{std::chrono::seconds{seconds}});
  year_month_day ymd{days};
  hh_mm_ss hms{std::chrono::seconds{seconds} - days.time_since_epoch()};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string fraction(std::int64_t nanos) {
  if (nanos == 0) return "";
  // The padding keeps the place value: 5,000,000 ns is 005000000, and without its trailing zeros
  // .005.
  std::string digits = fmt::format("{:09}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

std::string offsetText(long offsetSeconds) {
  if (offsetSeconds == 0) return "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  // -12600 gives -03:30. Seconds within an offset are dropped.
  return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Callers rely on this bounds test when they pass positions past the end.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string utcSeconds(SysTime t) { return dateTime(split(t).seconds) + "Z"; }

std::string utcNano(SysTime t) {
  Split s = split(t);
  return dateTime(s.seconds) + fraction(s.nanos) + "Z";
}

std::string localNano(SysTime t) {
  Split s = split(t);
  const long offset = detail::localClock(static_cast<std::time_t>(s.seconds)).utcOffset;
  // The shifted seconds are formatted as if they were UTC, which yields the local date and clock.
  return dateTime(s.seconds + offset) + fraction(s.nanos) + offsetText(offset);
}

std::string localText(SysTime t, const char* format) {
  const std::tm local = detail::localClock(system_clock::to_time_t(t)).fields;
  char buf[128];
  // strftime returns 0 when the result does not fit in buf, which gives an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

std::optional<SysTime> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test stands before the first direct index into s. Twenty characters is the shortest
  // form, with a one-letter zone.
  if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, hour) || s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, second)) {
    return std::nullopt;
  }
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but ignored, so the fraction is cut and not rounded.
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales short fractions up to nanoseconds: .5 is read as 5 and becomes 500,000,000.
    for (; scale < 9; ++scale) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below: 12:00+02:00 gives 7200 and so 10:00 UTC.
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return std::nullopt;
  auto secs = sys_days{ymd}.time_since_epoch() + hours{hour} + minutes{minute} +
              std::chrono::seconds{second} - std::chrono::seconds{offset};
  // Times the clock cannot hold (with nanoseconds, about 1677 to 2262) are
  // refused, not wrapped round.
  constexpr auto kLimit = duration_cast<std::chrono::seconds>(system_clock::duration::max()) -
                          std::chrono::seconds{1};
  // The second held back in kLimit leaves room for the nanoseconds added below.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return SysTime{duration_cast<system_clock::duration>(secs) +
                 duration_cast<system_clock::duration>(nanoseconds{nanos})};
}

}  // namespace ardvale::timefmt
