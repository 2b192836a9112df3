/*
 * Sends one batch of orders in a single POST and turns the outcome into a reply and an error. The
 * payload is encoded first and the URL checked next, so a bad order or a refused URL ends the
 * upload before a request is built. The answer is then decoded and its error text stripped of the
 * token, and only after that does the status decide which error the caller gets.
 */
#include "service/market_upload.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/outside_text.h"
#include "base/time.h"
#include "service/endpoints.h"
#include "service/http_client.h"
#include "service/http_error.h"
#include "service/json_reply.h"
#include "service/retry_after.h"
#include "service/token_text.h"
#include "service/version.h"

namespace ardvale::service {

namespace {
constexpr std::chrono::seconds kUploadTimeout{30};
}  // namespace

// decodeLimitedJSON reaches this overload through its unqualified fromJSON call, so it must stay
// in marketReply's namespace.
Error fromJSON(const nlohmann::json& value, marketReply& reply) {
  return readMembers(value, {{"ok", &reply.OK},
                             {"applied", &reply.Applied},
                             {"quarantined", &reply.Quarantined},
                             {"error", &reply.Error}});
}

Result<std::string> encodeMarketPayload(const marketPayload& payload) {
  json::Writer w;
  w.beginObject();
  w.key("batch_id").string(payload.BatchID);
  w.key("client_version").string(payload.ClientVersion);
  w.key("region").string(payload.Region);
  w.key("captured_at").string(payload.CapturedAt);
  w.key("orders").beginArray();
  // Orders are embedded as given, so each is checked on the way in.
  for (std::size_t i = 0; i < payload.Orders.size(); ++i) {
    if (!w.checkedRaw(payload.Orders[i])) {
      return fail(Error::New(fmt::format("write market batch: order {} is not valid JSON", i)));
    }
  }
  w.endArray();
  w.endObject();
  // The key and string calls above go unchecked, so an error the writer holds is picked up here,
  // before the text is taken.
  if (w.error()) return fail(w.error());
  return w.take();
}

marketUploadResult uploadMarketBatchContext(const Context& ctx, const config::Config& cfg,
                                            const std::string& batchID,
                                            std::chrono::system_clock::time_point capturedAt,
                                            const std::vector<std::string>& orders) {
  // Filled by position: the first four members are all strings, so a swapped pair would compile
  // and send wrong values.
  marketPayload payload{batchID, std::string(clientVersion()), cfg.Region,
                        timefmt::utcSeconds(capturedAt), orders};
  auto body = encodeMarketPayload(payload);
  if (!body) return {{}, body.error()};

  std::string url = cfg.BaseURL + std::string(endpoints::market.path);
  if (Error err = checkTokenTransport(url)) return {{}, err};
  HttpRequest request;
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"Authorization", "Bearer " + cfg.Token}};
  request.body = std::move(*body);
  request.replyLimit = kReplyLimit;
  // One client for every upload, so that name lookups and TLS sessions are
  // reused rather than made anew for each batch.
  static const HttpClient client(kUploadTimeout);
  auto response = client.send(ctx, request);
  if (!response) return {{}, response.error()};

  marketReply reply;
  // Kept rather than returned at once, because a refusal whose body isn't JSON still has to report
  // its status.
  Error decodeErr = decodeLimitedJSON(*response, reply);
  // The service's text goes into errors and onto the console.
  reply.Error = boundedText(withoutToken(std::move(reply.Error), cfg.Token));
  if (response->status != 200) {
    HTTPError refusal;
    refusal.Status = response->status;
    // The whole || test picks the branch: a 503 with an HTML page gives "HTTP 503", as does one
    // without error text.
    refusal.Message =
        decodeErr || reply.Error.empty() ? fmt::format("HTTP {}", response->status) : reply.Error;
    refusal.RetryAfter =
        parseRetryAfter(response->header("Retry-After"), std::chrono::system_clock::now());
    return {reply, makeHTTPError(std::move(refusal))};
  }
  if (decodeErr) return {{}, wrap("bad server reply", decodeErr)};
  return {reply, Error()};
}

}  // namespace ardvale::service
