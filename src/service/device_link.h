// Linking this computer to an account (a device-code flow in the manner of
// RFC 8628) and the heartbeat of a linked computer.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "service/http_client.h"

namespace ardvale::service {

// The reply to a device-code request. Missing members read as zero.
struct deviceCodeResp {
  std::string DeviceCode;       // "device_code": what the program polls with
  std::string UserCode;         // "user_code": what the user confirms
  std::string VerificationURI;  // "verification_uri"
  std::int64_t Interval = 0;    // "interval", seconds; not used for pacing
  std::int64_t ExpiresIn = 0;   // "expires_in", seconds
  std::string Error;            // "error"
};

// The reply to a token poll.
struct tokenResp {
  std::string ClientToken;  // "client_token"
  std::string Error;        // "error"
};

Error fromJSON(const nlohmann::json& value, deviceCodeResp& reply);
Error fromJSON(const nlohmann::json& value, tokenResp& reply);

// The 15-second client that the two device-link calls share for the life of
// the program.
const HttpClient& deviceLinkClient();

// The longest lifetime a device code is taken to have, in seconds.
inline constexpr std::int64_t kMaxCodeLifetimeSeconds = 24 * 60 * 60;

// Asks the service for a device code. `label` names this computer. A
// lifetime beyond kMaxCodeLifetimeSeconds reads as that.
Result<deviceCodeResp> RequestDeviceCodeContext(const Context& ctx, std::string_view baseURL,
                                                std::string_view label);

// One poll for the token: no waiting, no retry.
struct tokenPoll {
  std::string Token;   // set when Result is "approved"
  std::string Result;  // "approved", "pending", "expired", "denied" or "error"
  ardvale::Error Err;  // set when Result is "error"
};
// The poll ends early, with a transport error, when `ctx` ends.
tokenPoll PollForTokenOnceContext(const Context& ctx, std::string_view baseURL,
                                  std::string_view deviceCode);
// PollForTokenOnceContext without cancellation.
tokenPoll PollForTokenOnce(std::string_view baseURL, std::string_view deviceCode);

// Tells the service that the program runs and in which phase. Succeeds only
// on status 204; the reply body is never read. Ends early when `ctx` ends.
Error sendHeartbeatContext(const Context& ctx, const config::Config& cfg, std::string_view state);
// sendHeartbeatContext without cancellation.
Error sendHeartbeat(const config::Config& cfg, std::string_view state);

}  // namespace ardvale::service
