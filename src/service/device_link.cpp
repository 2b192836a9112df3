#include "service/device_link.h"

#include <algorithm>
#include <fmt/format.h>

#include "base/json.h"
#include "base/outside_text.h"
#include "service/endpoints.h"
#include "service/http_error.h"
#include "service/json_reply.h"
#include "service/version.h"

namespace ardvale::service {
namespace {

constexpr std::chrono::seconds kDeviceLinkTimeout{15};
constexpr std::chrono::seconds kHeartbeatTimeout{10};

HttpRequest deviceLinkRequest(std::string_view baseURL, const Endpoint& endpoint,
                              std::string body) {
  HttpRequest request;
  request.method = std::string(endpoint.method);
  request.url = joinURL(baseURL, endpoint.path);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = std::move(body);
  request.replyLimit = kReplyLimit;
  return request;
}

// A JSON object of text members, keys in byte order.
std::string textObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Writer w;
  w.beginObject();
  // Members reach the writer in the order listed, with no sorting here, so callers must list the
  // keys in byte order themselves.
  for (const auto& [key, value] : members) w.key(key).string(value);
  w.endObject();
  return w.take();
}

}  // namespace

Error fromJSON(const nlohmann::json& value, deviceCodeResp& reply) {
  return readMembers(value, {{"device_code", &reply.DeviceCode},
                             {"user_code", &reply.UserCode},
                             {"verification_uri", &reply.VerificationURI},
                             {"interval", &reply.Interval},
                             {"expires_in", &reply.ExpiresIn},
                             {"error", &reply.Error}});
}

Error fromJSON(const nlohmann::json& value, tokenResp& reply) {
  return readMembers(value, {{"client_token", &reply.ClientToken}, {"error", &reply.Error}});
}

const HttpClient& deviceLinkClient() {
  // Built on the first call, which C++ makes safe between threads, and kept so that later polls
  // can reuse its connections.
  static const HttpClient client(kDeviceLinkTimeout);
  return client;
}

Result<deviceCodeResp> RequestDeviceCodeContext(const Context& ctx, std::string_view baseURL,
                                                std::string_view label) {
  auto request = deviceLinkRequest(baseURL, endpoints::deviceCode, textObject({{"label", label}}));
  auto response = deviceLinkClient().send(ctx, request);
  if (!response) return fail(response.error());

  deviceCodeResp reply;
  // The body is decoded before the status is judged, because the error for a non-2xx status quotes
  // the reply's "error" text. A body that does not decode is therefore reported as a bad reply
  // whatever its status.
  if (Error err = decodeLimitedJSON(*response, reply)) return fail(wrap("bad server reply", err));
  if (response->status < 200 || response->status > 299) {
    return fail(makeHTTPError({response->status, boundedText(reply.Error), {}}));
  }
  // A 2xx reply without a device code is still a refusal, since there would be nothing to poll
  // with.
  if (reply.DeviceCode.empty()) {
    return fail(
        Error::New(fmt::format("the server would not start login: {}", boundedText(reply.Error))));
  }
  // A code's lifetime is added to clock readings: a hostile value must not
  // overflow them. No code lives longer than a day.
  reply.ExpiresIn = std::min<std::int64_t>(reply.ExpiresIn, kMaxCodeLifetimeSeconds);
  // The other members leave as decoded; only ExpiresIn is capped, so 100000 becomes 86400 while
  // 900 stays 900.
  return reply;
}

tokenPoll PollForTokenOnceContext(const Context& ctx, std::string_view baseURL,
                                  std::string_view deviceCode) {
  auto request =
      deviceLinkRequest(baseURL, endpoints::deviceToken, textObject({{"device_code", deviceCode}}));
  auto response = deviceLinkClient().send(ctx, request);
  if (!response) return {"", "error", response.error()};

  tokenResp reply;
  if (Error err = decodeLimitedJSON(*response, reply)) {
    return {"", "error", wrap("bad server reply", err)};
  }
  if (!reply.ClientToken.empty()) return {reply.ClientToken, "approved", Error()};
  if (reply.Error == "authorization_pending" || reply.Error == "slow_down") {
    return {"", "pending", Error()};
  }
  if (reply.Error == "expired_token") return {"", "expired", Error()};
  // The user turned the code down in the browser: it is spent, like an expired one.
  if (reply.Error == "access_denied") return {"", "denied", Error()};
  return {"", "error", makeHTTPError({response->status, boundedText(reply.Error), {}})};
}

tokenPoll PollForTokenOnce(std::string_view baseURL, std::string_view deviceCode) {
  return PollForTokenOnceContext(Context::background(), baseURL, deviceCode);
}

Error sendHeartbeatContext(const Context& ctx, const config::Config& cfg, std::string_view state) {
  HttpRequest request;
  request.method = std::string(endpoints::heartbeat.method);
  request.url = joinURL(cfg.BaseURL, endpoints::heartbeat.path);
  // Checked on the joined URL and before the token is put into a header, so a refused URL causes
  // no network traffic.
  if (Error err = checkTokenTransport(request.url)) return err;
  request.headers = {{"Authorization", "Bearer " + cfg.Token},
                     {"Content-Type", "application/json"}};
  request.body = textObject({{"client_version", clientVersion()}, {"state", state}});
  request.replyLimit = 0;
  // This client lives for one call only, so each heartbeat opens its own connection.
  HttpClient client(kHeartbeatTimeout);
  auto response = client.send(ctx, request);
  if (!response) return response.error();
  if (response->status != 204) {
    return Error::New(fmt::format("heartbeat returned HTTP {}", response->status));
  }
  return Error();
}

Error sendHeartbeat(const config::Config& cfg, std::string_view state) {
  return sendHeartbeatContext(Context::background(), cfg, state);
}

}  // namespace ardvale::service
