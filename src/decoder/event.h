// The decoded game event shared with capture and delivery.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ardvale::decoder {

namespace EventKind {
inline constexpr std::string_view MarketBatch = "market_batch";
inline constexpr std::string_view BankOverviewCandidate = "bank_overview_candidate";
inline constexpr std::string_view RegionDetected = "region_detected";
}  // namespace EventKind

struct Event {
  std::string Kind;
  std::string Region;                              // region_detected only
  std::string Operation;                           // bank_overview_candidate only
  std::map<std::string, std::string> Parameters;   // parameter number -> raw JSON
  std::vector<std::string> MarketOrders;           // raw JSON objects

  // {"kind","region","operation","parameters","market_orders"}, empty
  // members left out, raw values embedded as they are.
  std::string toJSON() const;
};

}  // namespace ardvale::decoder
