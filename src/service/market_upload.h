// Upload of one market batch to the service.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace ardvale::service {

// The body of a market upload; written in this member order.
struct marketPayload {
  std::string BatchID;
  std::string ClientVersion;
  std::string Region;
  std::string CapturedAt;           // UTC, whole seconds, "Z"
  std::vector<std::string> Orders;  // raw JSON values, written compacted
};

// The service's answer to a market upload. Missing members read as zero.
struct marketReply {
  bool OK = false;
  std::int64_t Applied = 0;
  std::int64_t Quarantined = 0;
  std::string Error;
};

Error fromJSON(const nlohmann::json& value, marketReply& reply);

// The compact JSON body, or the writer's error when an order is not JSON.
Result<std::string> encodeMarketPayload(const marketPayload& payload);

// What an upload gave: the reply as far as it was decoded, and the error.
struct marketUploadResult {
  marketReply Reply;
  ardvale::Error Err;
};

// POSTs one batch to <BaseURL>/client/v2/market with the account token,
// within 30 s and until `ctx` ends. `cfg.BaseURL` is used as given (its
// trailing "/" already removed by the caller). A status other than 200 gives
// an HTTPError beside the reply as decoded; a 200 reply counts as delivered
// whatever its "ok" member says.
marketUploadResult uploadMarketBatchContext(const Context& ctx, const config::Config& cfg,
                                            const std::string& batchID,
                                            std::chrono::system_clock::time_point capturedAt,
                                            const std::vector<std::string>& orders);

}  // namespace ardvale::service
