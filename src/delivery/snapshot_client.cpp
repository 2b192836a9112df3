/*
 * Sends one bank snapshot to the service as JSON. The rows are aggregated, encoded and checked for
 * size before the request is built, and the same request is then sent until an attempt gives a
 * final outcome. Transport failures and statuses from 500 up lead to another attempt; other
 * outcomes return at once. A failure without a usable reply comes back with an empty one.
 */
#include "delivery/snapshot_client.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "base/json.h"
#include "base/outside_text.h"
#include "service/endpoints.h"
#include "service/http_error.h"
#include "service/json_reply.h"
#include "service/token_text.h"

namespace ardvale::delivery {

namespace {

using namespace std::chrono_literals;

constexpr auto kSnapshotTimeout = 30s;
// The reply of a snapshot upload is small; a larger body is not read in full,
// so a hostile server cannot make the program hold an unbounded reply.
constexpr std::size_t kSnapshotReplyLimit = 1 << 20;

Error fromJSON(const nlohmann::json& value, snapshotReply& reply) {
  return service::readMembers(value, {{"ok", &reply.OK},
                                      {"rows", &reply.Rows},
                                      {"locations", &reply.Locations},
                                      {"error", &reply.Error}});
}

Error decodeReply(const service::HttpResponse& response, snapshotReply& reply) {
  auto value = service::readFirstJSON(response.body);
  if (!value) return value.error();
  return fromJSON(*value, reply);
}

}  // namespace

Result<std::string> encodeSnapshotPayload(const std::string& region,
                                          const std::vector<snapshotCount>& counts) {
  json::Writer w;
  w.beginObject();
  w.key("region").string(region);
  w.key("scope").string("bank_overview");
  w.key("counts").beginArray();
  for (const auto& c : counts) {
    w.beginObject();
    w.key("item_id").string(c.ItemID);
    w.key("quantity").integer(c.Quantity);
    w.key("quality").integer(c.Quality);
    w.key("location").string(c.Location);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  // Writer errors are looked up once, after the last call, instead of at each member.
  if (w.error()) return fail(w.error());
  return w.take();
}

snapshotUploadResult snapshotClient::upload(const std::vector<snapshotCount>& rows) const {
  auto counts = aggregateSnapshot(rows);
  if (!counts) return {{}, counts.error()};
  auto body = encodeSnapshotPayload(Region, *counts);
  if (!body) return {{}, body.error()};
  if (body->size() > kMaxSnapshotBodyBytes) {
    return {{},
            Error::New(fmt::format("snapshot is {} bytes; maximum is {}", body->size(),
                                   kMaxSnapshotBodyBytes))};
  }

  service::HttpRequest request;
  request.url = fmt::format("{}{}", BaseURL, service::endpoints::bankSnapshot.path);
  // Runs before the token is put into the headers, so a URL that fails this check ends the upload
  // with nothing sent.
  if (Error err = service::checkTokenTransport(request.url)) return {{}, err};
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + Token}};
  // Moved out once, before the loop; every attempt sends this same request, and the size check
  // above had to come first.
  request.body = std::move(*body);
  request.replyLimit = kSnapshotReplyLimit;

  std::shared_ptr<const service::HttpClient> client = Client;
  if (!client) client = std::make_shared<service::HttpClient>(kSnapshotTimeout);

  Error lastErr;
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    if (attempt > 0) {
      // No pause follows the last attempt, so an upload that fails throughout waits 1 + 4 + 9 = 14
      // s on top of its four requests.
      std::chrono::nanoseconds pause = std::chrono::seconds(attempt * attempt);
      if (Sleep) {
        Sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    auto response = client->send(Context::background(), request);
    if (!response) {
      // Only transport errors are worth another attempt; any other error of the client ends the
      // upload.
      if (!errors::as<service::TransportError>(response.error())) return {{}, response.error()};
      lastErr = response.error();
      continue;
    }
    snapshotReply reply;
    // Kept for later instead of returned here, since a body that is not JSON must not hide a
    // status other than 200.
    Error decodeErr = decodeReply(*response, reply);
    // The token is taken out first: a text shortened before that could end in a piece of the token
    // that no longer matches it.
    reply.Error = boundedText(service::withoutToken(std::move(reply.Error), Token));
    const int status = response->status;
    if (status == 200) {
      if (decodeErr) return {{}, wrap("bad server reply", decodeErr)};
      // A 200 reply whose "ok" is missing or false is a refusal, and it is not retried.
      if (reply.OK) return {reply, Error()};
      return {reply,
              Error::New(fmt::format("server did not accept the snapshot: {}", reply.Error))};
    }
    if (status >= 500) {
      lastErr = Error::New(fmt::format("HTTP {} ({})", status, reply.Error));
      continue;
    }
    // Final for every other status, including successes such as 201: only 200 counts as accepted.
    return {reply, Error::New(fmt::format("HTTP {}: {}", status, reply.Error))};
  }
  // Reached only when all attempts failed in a way worth retrying, so lastErr is set; it holds the
  // last failure, not the earlier ones.
  return {{}, wrap("snapshot upload failed after retries", lastErr)};
}

}  // namespace ardvale::delivery
