// RFC 3339 texts in the forms the program uses.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ardvale::timefmt {

using SysTime = std::chrono::system_clock::time_point;

// "2026-12-16T06:19:31Z": UTC, whole seconds (fraction cut off).
std::string utcSeconds(SysTime t);
// "2026-12-16T06:19:31.5Z": UTC, up to nine fraction digits, trailing zeros
// dropped, no fraction when it is zero.
std::string utcNano(SysTime t);
// Like utcNano, in the machine's local time with its UTC offset ("Z" when the
// offset is zero).
std::string localNano(SysTime t);
// Local wall-clock time for people, formatted with strftime's `format`.
std::string localText(SysTime t, const char* format = "%Y-%m-%d %H:%M:%S");

// Parses RFC 3339 date-time text with an optional fraction and a "Z" or
// ±hh:mm offset. A time outside the clock's range (about 1677 to 2262) is
// refused like text that is not a time.
std::optional<SysTime> parseRFC3339(std::string_view text);

}  // namespace ardvale::timefmt
