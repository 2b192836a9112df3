// The service's "Retry-After" header.
#pragma once

#include <chrono>
#include <string_view>

namespace ardvale::service {

// How long the header asks the client to wait: a whole number of seconds
// above 0, or an HTTP date (IMF-fixdate, RFC 850 or asctime form) after `now`.
// 0 for anything else. Very long waits are capped at 100 years.
std::chrono::nanoseconds parseRetryAfter(std::string_view value,
                                         std::chrono::system_clock::time_point now);

}  // namespace ardvale::service
