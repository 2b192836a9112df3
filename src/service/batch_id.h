// Identifiers of market batches.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace ardvale::service {

// A random version-4 UUID in lower case, 8-4-4-4-12 hexadecimal digits.
std::string newBatchID();

// The identifier made from 16 random bytes, or, when there were none,
// "fallback-" and `now` in nanoseconds since 1970.
std::string formatBatchID(const std::optional<std::array<std::uint8_t, 16>>& random,
                          std::chrono::system_clock::time_point now);

}  // namespace ardvale::service
