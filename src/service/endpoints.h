// Every endpoint of the Ardvale service that the program calls, in one table.
// Paths are appended to the configured base URL.
#pragma once

#include <array>
#include <string_view>

namespace ardvale::service {

struct Endpoint {
  std::string_view method;
  std::string_view path;
  bool accountToken;  // sends "Authorization: Bearer <token>"
};

namespace endpoints {
inline constexpr Endpoint deviceCode{"POST", "/device/code", false};
inline constexpr Endpoint deviceToken{"POST", "/device/token", false};
inline constexpr Endpoint heartbeat{"POST", "/client/v2/heartbeat", true};
inline constexpr Endpoint market{"POST", "/client/v2/market", true};
inline constexpr Endpoint bankSnapshot{"POST", "/client/inventory/snapshot", true};
inline constexpr Endpoint updateManifest{"GET", "/dl/companion/latest.json", false};

inline constexpr std::array all{deviceCode, deviceToken,  heartbeat,
                                market,     bankSnapshot, updateManifest};
}  // namespace endpoints

}  // namespace ardvale::service
