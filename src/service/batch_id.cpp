#include "service/batch_id.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"

namespace ardvale::service {

std::string formatBatchID(const std::optional<std::array<std::uint8_t, 16>>& random,
                          std::chrono::system_clock::time_point now) {
  if (!random) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    return fmt::format("fallback-{}", ns.count());
  }
  auto b = *random;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 9562 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
      "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::string newBatchID() {
  // The system's random source either delivers or ends the program, so the
  // fallback form is only reached through formatBatchID.
  auto bytes = crypto::randomBytes(16);
  std::array<std::uint8_t, 16> random{};
  std::copy_n(bytes.begin(), 16, random.begin());
  return formatBatchID(random, std::chrono::system_clock::now());
}

}  // namespace ardvale::service
