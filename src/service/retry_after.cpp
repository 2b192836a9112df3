/*
 * Turns a Retry-After value into a wait between zero and 100 years, with zero standing for
 * anything unreadable or already past. The trimmed value is tried as a whole number first, then as
 * each of three date forms in turn. Each date parser walks its own Fields cursor from the start of
 * the text, so a failed attempt leaves nothing behind for the next one. All three end in makeTime,
 * which checks the ranges.
 */
#include "service/retry_after.h"

#include <array>
#include <charconv>
#include <climits>
#include <optional>

namespace ardvale::service {
namespace {

using namespace std::chrono;
using SysTime = system_clock::time_point;

// years(100) counts average Gregorian years, 3,155,695,200 seconds in all, well inside the roughly
// 292 years that 64-bit nanoseconds can hold.
constexpr seconds kLongestWait = duration_cast<seconds>(years(100));

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a value from the front of a text, one field at a time; every reader
// fails the whole parse when the text doesn't fit.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  // Moves past `s` only on a match, so a caller may try one text and then another at the same
  // place, as oneOf does.
  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }
  // Exactly `width` digits.
  std::optional<int> digits(int width) {
    if (rest_.size() < static_cast<std::size_t>(width)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    return value;
  }
  // One of `names`; returns its index.
  template <std::size_t N>
  std::optional<int> oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<sys_seconds> makeTime(int year, int month0, int day, int hour, int minute,
                                    int second) {
  // month0 is the index from oneOf, so Nov arrives as 10 and becomes month 11.
  year_month_day date{std::chrono::year(year), std::chrono::month(month0 + 1),
                      std::chrono::day(day)};
  // ok() rejects dates such as 31 February. Second 60 is let through for leap seconds, and the sum
  // rolls it over: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

// "HH:MM:SS"
bool clock(Fields& f, int& h, int& m, int& s) {
  auto hh = f.digits(2);
  if (!hh || !f.literal(":")) return false;
  auto mm = f.digits(2);
  if (!mm || !f.literal(":")) return false;
  auto ss = f.digits(2);
  if (!ss) return false;
  // Set only once all three fields have been read; callers pass uninitialized ints and use them
  // only after a true result.
  h = *hh, m = *mm, s = *ss;
  return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imfFixdate(std::string_view text) {
  Fields f(text);
  int h, m, s;
  // The weekday only has to be a known name; it isn't compared with the date.
  if (!f.oneOf(kDays) || !f.literal(", ")) return std::nullopt;
  auto day = f.digits(2);
  if (!day || !f.literal(" ")) return std::nullopt;
  auto month = f.oneOf(kMonths);
  if (!month || !f.literal(" ")) return std::nullopt;
  auto year = f.digits(4);
  if (!year || !f.literal(" ") || !clock(f, h, m, s) || !f.literal(" GMT") || !f.done()) {
    return std::nullopt;
  }
  return makeTime(*year, *month, *day, h, m, s);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years from 69 are 19xx.
std::optional<sys_seconds> rfc850(std::string_view text) {
  Fields f(text);
  int h, m, s;
  if (!f.oneOf(kLongDays) || !f.literal(", ")) return std::nullopt;
  auto day = f.digits(2);
  if (!day || !f.literal("-")) return std::nullopt;
  auto month = f.oneOf(kMonths);
  if (!month || !f.literal("-")) return std::nullopt;
  auto yy = f.digits(2);
  if (!yy || !f.literal(" ") || !clock(f, h, m, s) || !f.literal(" GMT") || !f.done()) {
    return std::nullopt;
  }
  // 94 gives 1994, 69 gives 1969 and 68 gives 2068.
  return makeTime(*yy >= 69 ? 1900 + *yy : 2000 + *yy, *month, *day, h, m, s);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctimeDate(std::string_view text) {
  Fields f(text);
  int h, m, s;
  if (!f.oneOf(kDays) || !f.literal(" ")) return std::nullopt;
  auto month = f.oneOf(kMonths);
  if (!month || !f.literal(" ")) return std::nullopt;
  // The separator after the month is already consumed, so a second space marks a padded day: "Nov
  // 6" reads one digit, "Nov 16" two.
  std::optional<int> day = f.literal(" ") ? f.digits(1) : f.digits(2);
  if (!day || !f.literal(" ") || !clock(f, h, m, s) || !f.literal(" ")) return std::nullopt;
  auto year = f.digits(4);
  if (!year || !f.done()) return std::nullopt;
  return makeTime(*year, *month, *day, h, m, s);
}

// A decimal integer with an optional sign; nullopt for anything else.
// Values beyond 64 bits are capped, keeping their sign.
std::optional<long long> wholeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars leaves value untouched on overflow. LLONG_MAX serves both signs because its
  // negation fits in a long long, while that of LLONG_MIN would not.
  if (ec == std::errc::result_out_of_range) value = LLONG_MAX;
  return negative ? -value : value;
}

}  // namespace

nanoseconds parseRetryAfter(std::string_view value, SysTime now) {
  value = trim(value);
  // Any whole number is settled here, so "-5" gives zero and never reaches the date parsers.
  if (auto n = wholeNumber(value)) {
    if (*n <= 0) return nanoseconds(0);
    return seconds(std::min<long long>(*n, kLongestWait.count()));
  }
  std::optional<sys_seconds> when = imfFixdate(value);
  if (!when) when = rfc850(value);
  if (!when) when = asctimeDate(value);
  if (!when) return nanoseconds(0);
  // Compared in whole seconds first: a date centuries away, before or after
  // now, doesn't fit in nanoseconds since the epoch.
  seconds ahead = *when - floor<seconds>(now);
  if (ahead > kLongestWait) return kLongestWait;
  if (ahead <= seconds(0)) return nanoseconds(0);
  // Takes off the part of the current second already gone: with now at 10.25 s and the date at 12
  // s, 2 - 0.25 leaves 1.75 s.
  nanoseconds wait = ahead - (now - floor<seconds>(now));
  return wait > nanoseconds(0) ? wait : nanoseconds(0);
}

}  // namespace ardvale::service
