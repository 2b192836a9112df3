#include "dev_service.h"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "service/endpoints.h"

namespace ardvale::devservice {
namespace {

using Json = nlohmann::json;
using service::endpoints::bankSnapshot;
using service::endpoints::deviceCode;
using service::endpoints::deviceToken;
using service::endpoints::heartbeat;
using service::endpoints::market;
using service::endpoints::updateManifest;

// Each record list keeps at most this many entries, dropping the oldest.
constexpr std::size_t kMaxRecords = 10000;
// 16,777,216 bytes. Limits both the request bodies the server accepts and the padded reply a fault
// may ask for.
constexpr std::size_t kMaxBodyBytes = 16 << 20;
// Two minutes. A longer delay is accepted when the fault is added and shortened when it is
// applied.
constexpr int kMaxDelayMs = 120000;

// Two digits per byte, so 20 bytes give 40 characters; the 02 width keeps leading zeros, as in
// "0a".
std::string hexRandom(std::size_t bytes) {
  std::string out;
  for (auto b : crypto::randomBytes(bytes)) out += fmt::format("{:02x}", b);
  return out;
}

// Eight letters without vowels (no words by accident), as "ABCD-EFGH".
std::string newUserCode() {
  static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string code;
  auto random = crypto::randomBytes(8);
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == 4) code += '-';
    // There are 20 letters, so a random byte of 45 picks index 5, 'H'. The dash goes in before the
    // fifth letter.
    code += letters[random[i] % letters.size()];
  }
  return code;
}

// Both kinds of quote are replaced because the verification page also puts the code inside a
// quoted attribute. Working character by character keeps the entities already written from being
// escaped again.
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void replyJSON(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

std::string errorBody(std::string_view message) {
  json::Writer w;
  w.beginObject().key("error").string(message).endObject();
  return w.take();
}

// The lists are shared, so callers hold `mu`. The 10,001st entry pushes out the first.
template <class T>
void pushBounded(std::deque<T>& list, T item) {
  list.push_back(std::move(item));
  while (list.size() > kMaxRecords) list.pop_front();
}

// What to do to requests for one path. The delay comes first; then `drop` takes precedence over
// `status`, and a status of 0 lets the request go on to its usual handler. `retryAfter` and
// `bodyBytes` matter only with a status.
struct Fault {
  int status = 0;
  std::string retryAfter;
  int delayMs = 0;
  bool drop = false;
  std::size_t bodyBytes = 0;
  int remaining = 0;  // 0: until cleared
};

// A grant starts as pending, or as approved with autoApprove. The page moves a pending one to
// approved or denied, and the token request moves an approved one to issued, after which the code
// is spent.
enum class GrantState { pending, approved, denied, issued };

struct Grant {
  std::string deviceCode;
  std::string userCode;
  std::string label;
  // Measured on the steady clock, so that a change of the system's time neither expires a code nor
  // prolongs it.
  std::chrono::steady_clock::time_point expires;
  GrantState state = GrantState::pending;
};

}  // namespace

// The routes capture a pointer to this object, so it must stay in place until the server's thread
// has been joined. The options, port and keys are set before that thread starts and only read
// afterwards, which is why they need no lock.
struct DevService::Impl {
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string publicKey;
  std::string secretKey;  // 64 bytes, empty without a key

  // Not recursive: takeFault(), authorised() and listRecords() lock it themselves, so a handler
  // must not hold it when calling them.
  std::mutex mu;                                 // guards everything below
  std::map<std::string, Grant> grants;           // by device code
  // Filled together with `grants` under one lock, and neither map loses entries, so a device code
  // found here is present there.
  std::map<std::string, std::string> userCodes;  // user code -> device code
  std::set<std::string> tokens;
  std::map<std::string, std::deque<Fault>> faults;  // by path
  // Market records are {"raw": the body as received, "body": the body}; the
  // others are the bodies compacted. All are JSON texts.
  std::deque<std::string> marketBodies, snapshotBodies, heartbeatBodies;
  std::deque<std::string> requestLog;

  explicit Impl(Options opts) : options(std::move(opts)) {
    tokens.insert(options.knownTokens.begin(), options.knownTokens.end());
    release = {options.releaseVersion, options.releaseURL, options.releaseSHA256, {}, {}, {}};
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // --- faults ----------------------------------------------------------------

  // The next fault for `path`, if any, counted down.
  std::optional<Fault> takeFault(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = faults.find(path);
    if (it == faults.end() || it->second.empty()) return std::nullopt;
    Fault fault = it->second.front();
    // The copy is taken before the countdown. With a count of 2 the first request leaves 1 and the
    // second removes the fault, letting the next in the queue take over. A count of 0 is not
    // counted down, so that fault stays in front until the faults are cleared.
    if (fault.remaining > 0 && --it->second.front().remaining == 0) it->second.pop_front();
    return fault;
  }

  // Runs ahead of routing. Unhandled passes the request on to its handler; Handled means that the
  // reply here is the whole answer.
  httplib::Server::HandlerResponse applyFault(const httplib::Request& req, httplib::Response& res) {
    // Admin requests are exempt, so a test can still clear faults whatever it has injected.
    if (req.path.starts_with("/admin/")) return httplib::Server::HandlerResponse::Unhandled;
    auto fault = takeFault(req.path);
    if (!fault) return httplib::Server::HandlerResponse::Unhandled;
    if (fault->delayMs > 0) {
      // takeFault() has released the mutex by now, so a delayed request does not hold up the
      // others.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(fault->delayMs, kMaxDelayMs)));
    }
    if (fault->drop) {
      // Headers go out, then the connection closes before the promised body.
      res.status = 200;
      // The provider fails on its first call, so none of the 1024 announced bytes are sent.
      res.set_content_provider(1024, "application/json",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return httplib::Server::HandlerResponse::Handled;
    }
    // A fault with just a delay ends here, and the request then gets its normal answer, only
    // later.
    if (fault->status == 0) return httplib::Server::HandlerResponse::Unhandled;
    // The answer goes out before the request's body is read, so the body is
    // still in the connection: a client that sent the next request on it
    // would be answered by that body, read as a request. The client is told
    // to open a new connection instead.
    res.set_header("Connection", "close");
    if (!fault->retryAfter.empty()) res.set_header("Retry-After", fault->retryAfter);
    std::string body = errorBody("injected fault");
    if (fault->bodyBytes > body.size()) {
      // One JSON value of exactly the asked size.
      std::string head = R"({"error":"injected fault","pad":")";
      std::string tail = "\"}";
      // The head takes 33 bytes and the tail 2, so asking for 1000 bytes gives 965 of padding.
      std::size_t pad = fault->bodyBytes > head.size() + tail.size()
                            ? fault->bodyBytes - head.size() - tail.size()
                            : 0;
      body = head + std::string(pad, 'p') + tail;
    }
    replyJSON(res, fault->status, body);
    return httplib::Server::HandlerResponse::Handled;
  }

  // --- account checks ----------------------------------------------------------

  bool authorised(const httplib::Request& req, httplib::Response& res) {
    // When this returns false the 401 reply is already written, and the caller only has to return.
    // A missing header reads as empty and fails the prefix test like a wrong scheme does.
    std::string header = req.get_header_value("Authorization");
    constexpr std::string_view bearer = "Bearer ";
    bool known = false;
    if (header.starts_with(bearer)) {
      std::lock_guard lock(mu);
      known = tokens.contains(header.substr(bearer.size()));
    }
    if (!known) replyJSON(res, 401, errorBody("unknown or revoked token"));
    return known;
  }

  // --- device link ---------------------------------------------------------------

  void onDeviceCode(const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so gets the same 400 as a missing label.
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("label") || !body["label"].is_string()) {
      return replyJSON(res, 400, errorBody("a JSON body with a text \"label\" is required"));
    }
    Grant grant;
    grant.deviceCode = hexRandom(20);
    grant.userCode = newUserCode();
    grant.label = body["label"].get<std::string>().substr(0, 200);
    grant.expires = std::chrono::steady_clock::now() + options.codeLifetime;
    grant.state = options.autoApprove ? GrantState::approved : GrantState::pending;
    {
      // The maps receive copies, so the reply below can read the local grant without the lock.
      std::lock_guard lock(mu);
      userCodes[grant.userCode] = grant.deviceCode;
      grants[grant.deviceCode] = grant;
    }
    json::Writer w;
    w.beginObject();
    w.key("device_code").string(grant.deviceCode);
    w.key("user_code").string(grant.userCode);
    w.key("verification_uri").string(url() + "/device");
    w.key("interval").integer(5);
    w.key("expires_in").integer(options.codeLifetime.count());
    w.endObject();
    replyJSON(res, 200, w.take());
  }

  void onDeviceToken(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_code") || !body["device_code"].is_string()) {
      return replyJSON(res, 400, errorBody("invalid_request"));
    }
    // Held to the end, so that two polls with the same device code cannot both find the grant
    // approved and each receive a token.
    std::lock_guard lock(mu);
    auto it = grants.find(body["device_code"].get<std::string>());
    if (it == grants.end()) return replyJSON(res, 400, errorBody("invalid_grant"));
    Grant& grant = it->second;
    // A spent code skips the expiry test, so using it again reports invalid_grant however late
    // that happens.
    if (grant.state != GrantState::issued && std::chrono::steady_clock::now() >= grant.expires) {
      return replyJSON(res, 400, errorBody("expired_token"));
    }
    switch (grant.state) {
      case GrantState::pending:
        return replyJSON(res, 400, errorBody("authorization_pending"));
      case GrantState::denied:
        return replyJSON(res, 400, errorBody("access_denied"));
      case GrantState::issued:
        return replyJSON(res, 400, errorBody("invalid_grant"));  // a code gives one token
      case GrantState::approved:
        break;
    }
    grant.state = GrantState::issued;
    std::string token = options.tokenPrefix + hexRandom(24);
    // From here on authorised() accepts the token for uploads.
    tokens.insert(token);
    json::Writer w;
    w.beginObject().key("client_token").string(token).endObject();
    replyJSON(res, 200, w.take());
  }

  void onVerificationPage(const httplib::Request& req, httplib::Response& res) {
    std::string code = req.get_param_value("code");
    std::string label;
    std::string state = "unknown";
    {
      std::lock_guard lock(mu);
      if (auto uc = userCodes.find(code); uc != userCodes.end()) {
        const Grant& grant = grants.at(uc->second);
        label = grant.label;
        // An issued grant also shows as approved, since the user's decision has not changed. The
        // state is one of four fixed words, so unlike the code and label it goes into the page
        // unescaped.
        state = grant.state == GrantState::pending  ? "pending"
                : grant.state == GrantState::denied ? "denied"
                                                    : "approved";
      }
    }
    std::string page = fmt::format(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Link a device</title></head>"
        "<body><h1>Link a device to your Ardvale account</h1>"
        "<p>Code: <strong id=\"code\">{}</strong></p><p>Device: <span id=\"label\">{}</span></p>"
        "<p>State: <span id=\"state\">{}</span></p>"
        "<form method=\"post\" action=\"/device/approve\">"
        "<input type=\"hidden\" name=\"code\" value=\"{}\">"
        "<button name=\"decision\" value=\"approve\">Approve</button> "
        "<button name=\"decision\" value=\"deny\">Deny</button></form></body></html>",
        htmlEscape(code), htmlEscape(label), state, htmlEscape(code));
    res.set_content(page, "text/html; charset=utf-8");
  }

  void onApprove(const httplib::Request& req, httplib::Response& res) {
    std::string code = req.get_param_value("code");
    // Anything other than "deny", including a missing decision, counts as approval.
    bool approve = req.get_param_value("decision") != "deny";
    {
      std::lock_guard lock(mu);
      auto uc = userCodes.find(code);
      if (uc == userCodes.end()) {
        res.status = 404;
        res.set_content("unknown code", "text/plain");
        return;
      }
      Grant& grant = grants.at(uc->second);
      // Only the first decision counts: a later one leaves the grant alone and still leads back to
      // the page. This keeps an issued code from becoming approved again and yielding a second
      // token.
      if (grant.state == GrantState::pending) {
        grant.state = approve ? GrantState::approved : GrantState::denied;
      }
    }
    // 303 makes the browser fetch the page with GET, so reloading it does not send the decision
    // again.
    res.status = 303;
    res.set_header("Location", "/device?code=" + httplib::detail::encode_query_param(code));
  }

  // --- uploads ------------------------------------------------------------------

  void onMarket(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return replyJSON(res, 400, R"({"ok":false,"error":"body is not a JSON object"})");
    }
    {
      // Kept as received, so that tests see the member order and spacing sent.
      json::Writer record;
      // The body goes in twice, once as a JSON string and once as JSON itself. The second works
      // only because the parse above succeeded. Batches refused below for missing members are
      // recorded too, so tests can look at them.
      record.beginObject().key("raw").string(req.body).key("body").raw(req.body).endObject();
      std::lock_guard lock(mu);
      pushBounded(marketBodies, record.take());
    }
    auto textMember = [&](const char* key) {
      return body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty();
    };
    static const std::set<std::string> regions = {"west", "east", "europe"};
    // The order of the tests matters: `region` is read as text only after textMember() has found
    // it to be text.
    if (!textMember("batch_id") || !textMember("client_version") || !textMember("captured_at") ||
        !textMember("region") || !regions.contains(body["region"].get<std::string>()) ||
        !body.contains("orders") || !body["orders"].is_array()) {
      return replyJSON(res, 400, R"({"ok":false,"error":"batch is missing members"})");
    }
    std::int64_t applied = 0, quarantined = 0;
    // Only the kind of each element is judged: two objects and a number give 2 applied and 1
    // quarantined.
    for (const auto& order : body["orders"]) (order.is_object() ? applied : quarantined)++;
    json::Writer w;
    w.beginObject().key("ok").boolean(true).key("applied").integer(applied);
    w.key("quarantined").integer(quarantined).endObject();
    replyJSON(res, 200, w.take());
  }

  void onSnapshot(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return replyJSON(res, 400, R"({"ok":false,"error":"body is not a JSON object"})");
    }
    {
      std::lock_guard lock(mu);
      // Stored before the members are checked, so a snapshot answered with 400 below is listed as
      // well.
      pushBounded(snapshotBodies, body.dump());
    }
    // A missing scope reads as null, which differs from the expected text and is refused the same
    // way.
    if (!body.contains("counts") || !body["counts"].is_array() ||
        body.value("scope", Json()) != Json("bank_overview")) {
      return replyJSON(res, 400, R"({"ok":false,"error":"snapshot is missing members"})");
    }
    // Collects distinct names: three rows of which two share a location report 3 rows and 2
    // locations. Rows without a text location still count as rows.
    std::set<std::string> locations;
    for (const auto& row : body["counts"]) {
      if (row.is_object() && row.contains("location") && row["location"].is_string()) {
        locations.insert(row["location"].get<std::string>());
      }
    }
    json::Writer w;
    w.beginObject().key("ok").boolean(true);
    w.key("rows").integer(static_cast<std::int64_t>(body["counts"].size()));
    w.key("locations").integer(static_cast<std::int64_t>(locations.size())).endObject();
    replyJSON(res, 200, w.take());
  }

  void onHeartbeat(const httplib::Request& req, httplib::Response& res) {
    if (!authorised(req, res)) return;
    Json body = Json::parse(req.body, nullptr, false);
    {
      std::lock_guard lock(mu);
      // A body that is not JSON is kept as a JSON string, so that the list stays valid JSON. The
      // reply is 204 in either case.
      pushBounded(heartbeatBodies, body.is_discarded() ? Json(req.body).dump() : body.dump());
    }
    res.status = 204;
  }

  // What the manifest endpoint publishes; changed through POST /admin/release.
  struct Release {
    std::string version, url, sha256;
    std::optional<std::string> signature;  // sent as given instead of a real one
    std::string extraMembers;              // ",\"name\":value..." appended to the object
    std::string trailing;                  // bytes sent after the manifest
  };
  Release release;  // guarded by mu

  void onManifest(const httplib::Request&, httplib::Response& res) {
    if (secretKey.empty()) return replyJSON(res, 404, errorBody("no release is published"));
    Release r;
    {
      std::lock_guard lock(mu);
      // Copies the release so that signing and writing happen outside the lock, on members that
      // belong together.
      r = release;
    }
    std::string digest = r.sha256;
    std::ranges::transform(digest, digest.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The signature covers the version, URL and digest joined by newlines, with the digest in
    // lower case. The manifest itself sends the digest as it was set, so a digest given in
    // capitals has to be lowered before verifying.
    std::string message = r.version + "\n" + r.url + "\n" + digest;
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), reinterpret_cast<const unsigned char*>(secretKey.data()));
    json::Writer w;
    w.beginObject();
    w.key("version").string(r.version);
    w.key("url").string(r.url);
    w.key("sha256").string(r.sha256);
    w.key("signature").string(r.signature.value_or(crypto::base64Encode(std::span(signature))));
    w.endObject();
    std::string body = w.take();
    // Goes in just before the closing brace; each extra member brings its own leading comma. The
    // signature does not cover these members or the trailing bytes.
    body.insert(body.size() - 1, r.extraMembers);
    replyJSON(res, 200, body + r.trailing);
  }

  // Replaces the whole release. Members left out fall back to the startup options, not to what is
  // published now, so posting {} restores the initial release. The new one is built aside, and a
  // member of the wrong type leaves the old one published.
  void onSetRelease(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object()) return replyJSON(res, 400, errorBody("a JSON object is required"));
    Release r;
    try {
      r.version = body.value("version", options.releaseVersion);
      r.url = body.value("url", options.releaseURL);
      r.sha256 = body.value("sha256", options.releaseSHA256);
      if (body.contains("signature")) r.signature = body["signature"].get<std::string>();
      r.trailing = body.value("trailing", std::string());
      if (body.contains("extra")) {
        for (const auto& [name, value] : body["extra"].get<Json::object_t>()) {
          r.extraMembers += "," + json::quote(name) + ":" + value.dump();
        }
      }
    } catch (const nlohmann::json::exception&) {
      return replyJSON(res, 400, errorBody("release members have the wrong types"));
    }
    {
      std::lock_guard lock(mu);
      release = std::move(r);
    }
    res.status = 204;
  }

  // GET /moved/<rest> answers 302 with Location /<rest>, to try clients that
  // follow redirects.
  void onMoved(const httplib::Request& req, httplib::Response& res) {
    // /moved/a/b?x=1 leads to /a/b?x=1. The route's pattern guarantees a slash after the prefix,
    // so the target begins with one.
    std::string target = req.path.substr(std::string_view("/moved").size());
    if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
    res.status = 302;
    res.set_header("Location", target);
  }

  // --- admin ---------------------------------------------------------------------

  void listRecords(httplib::Response& res, const std::deque<std::string>& records) {
    json::Writer w;
    w.beginArray();
    {
      std::lock_guard lock(mu);
      // Records are stored as JSON texts and can be placed in the array unchanged.
      for (const auto& body : records) w.raw(body);
    }
    w.endArray();
    replyJSON(res, 200, w.take());
  }

  void onAddFault(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("path") || !body["path"].is_string() ||
        !body["path"].get<std::string>().starts_with("/")) {
      return replyJSON(res, 400, errorBody("a fault needs a \"path\" beginning with /"));
    }
    Fault fault;
    try {
      fault.status = body.value("status", 0);
      fault.delayMs = body.value("delay_ms", 0);
      fault.drop = body.value("drop", false);
      fault.bodyBytes =
          std::min<std::size_t>(body.value("body_bytes", std::size_t{0}), kMaxBodyBytes);
      fault.remaining = body.value("count", 0);
      if (body.contains("retry_after")) {
        const Json& ra = body["retry_after"];
        // A number such as 30 is sent as "30", while text goes out as given, which allows the date
        // form of the header too.
        fault.retryAfter = ra.is_string() ? ra.get<std::string>() : ra.dump();
      }
    } catch (const nlohmann::json::exception&) {
      return replyJSON(res, 400, errorBody("fault members have the wrong types"));
    }
    if (fault.status != 0 && (fault.status < 100 || fault.status > 599)) {
      return replyJSON(res, 400, errorBody("\"status\" must be 0 or 100 to 599"));
    }
    if (fault.remaining < 0 || fault.delayMs < 0) {
      return replyJSON(res, 400, errorBody("\"count\" and \"delay_ms\" must not be negative"));
    }
    {
      std::lock_guard lock(mu);
      // Faults for one path queue up and are served in the order added. The path must equal the
      // request's path exactly, without a query.
      faults[body["path"].get<std::string>()].push_back(fault);
    }
    res.status = 204;
  }

  // Clears the records and faults but leaves tokens, grants and the release alone, so a client
  // linked before the reset stays linked.
  void onReset(httplib::Response& res) {
    std::lock_guard lock(mu);
    marketBodies.clear();
    snapshotBodies.clear();
    heartbeatBodies.clear();
    requestLog.clear();
    faults.clear();
    res.status = 204;
  }

  void logRequest(const httplib::Request& req, const httplib::Response& res) {
    // Left out so that a test's own inspection does not show up among the requests it inspects.
    if (req.path.starts_with("/admin/")) return;
    json::Writer w;
    w.beginObject().key("method").string(req.method).key("path").string(req.path);
    w.key("status").integer(res.status).endObject();
    std::lock_guard lock(mu);
    pushBounded(requestLog, w.take());
  }

  void routes() {
    // The handler is captured by value because the route outlives this call; the endpoint is
    // needed only while registering.
    auto post = [this](const service::Endpoint& e, auto handler) {
      server.Post(std::string(e.path),
                  [this, handler](const httplib::Request& req, httplib::Response& res) {
                    (this->*handler)(req, res);
                  });
    };
    post(deviceCode, &Impl::onDeviceCode);
    post(deviceToken, &Impl::onDeviceToken);
    post(heartbeat, &Impl::onHeartbeat);
    post(market, &Impl::onMarket);
    post(bankSnapshot, &Impl::onSnapshot);
    server.Get(
        std::string(updateManifest.path),
        [this](const httplib::Request& req, httplib::Response& res) { onManifest(req, res); });
    server.Get(R"(/moved(/.*))", [this](const auto& req, auto& res) { onMoved(req, res); });
    server.Get("/device", [this](const auto& req, auto& res) { onVerificationPage(req, res); });
    server.Post("/device/approve", [this](const auto& req, auto& res) { onApprove(req, res); });

    server.Get("/admin/market", [this](const auto&, auto& res) { listRecords(res, marketBodies); });
    server.Get("/admin/snapshots",
               [this](const auto&, auto& res) { listRecords(res, snapshotBodies); });
    server.Get("/admin/heartbeats",
               [this](const auto&, auto& res) { listRecords(res, heartbeatBodies); });
    server.Get("/admin/requests", [this](const auto&, auto& res) { listRecords(res, requestLog); });
    server.Post("/admin/faults", [this](const auto& req, auto& res) { onAddFault(req, res); });
    server.Delete("/admin/faults", [this](const auto&, auto& res) {
      std::lock_guard lock(mu);
      faults.clear();
      res.status = 204;
    });
    server.Post("/admin/reset", [this](const auto&, auto& res) { onReset(res); });
    server.Post("/admin/release", [this](const auto& req, auto& res) { onSetRelease(req, res); });

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      return applyFault(req, res);
    });
    // Logged before the reply goes out (a logger runs after it), so that a
    // client that has its reply finds its request in the log.
    server.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      logRequest(req, res);
    });
    server.set_payload_max_length(kMaxBodyBytes);
    // A reply written in two parts must not wait for the client's delayed
    // acknowledgement of the first.
    server.set_tcp_nodelay(true);
    // A kept connection serves as many requests as a real service's would,
    // not the library's default of five.
    server.set_keep_alive_max_count(options.keepConnections ? 10'000 : 1);
  }
};

DevService::DevService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevService::~DevService() {
  stop();
}

// Meant to be called once per object, since it adds the routes and starts the thread. Port 0 lets
// the system choose, and the result is the port actually bound.
Result<int> DevService::start(int port) {
  // Returns 1 when the library was already initialised, so only a negative result is a failure.
  if (sodium_init() < 0) return fail(Error::New("libsodium could not start"));
  const std::string& keyText = impl_->options.signingKey;
  if (!keyText.empty()) {
    auto key = crypto::base64Decode(keyText, true);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    if (key && key->size() == crypto_sign_SEEDBYTES) {
      crypto_sign_seed_keypair(pk, sk, key->data());
    } else if (key && key->size() == crypto_sign_SECRETKEYBYTES) {
      // A 64-byte secret key is used as it is and its public half is read out of it; a 32-byte
      // seed has both halves derived from it above.
      std::copy(key->begin(), key->end(), sk);
      crypto_sign_ed25519_sk_to_pk(pk, sk);
    } else {
      return fail(
          Error::New("the signing key must be Base64 of a 32-byte seed or a 64-byte secret key"));
    }
    // A key held here is what turns the manifest on; without one, onManifest() answers 404 and
    // publicKey() is empty.
    impl_->secretKey.assign(reinterpret_cast<const char*>(sk), sizeof sk);
    impl_->publicKey = crypto::base64Encode(std::span(pk));
    // Clears the stack copy; the one in `secretKey` remains for signing.
    sodium_memzero(sk, sizeof sk);
  }
  // The handlers must be in place before the thread begins to serve.
  impl_->routes();
  // Binding happens on the caller's thread, so that a port already in use is reported as an error
  // and the number is known before serving begins.
  int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                        : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return fail(Error::New(fmt::format("cannot listen on 127.0.0.1:{}", port)));
  impl_->port = bound;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Waits for the server's loop to run before returning, checking every millisecond and giving up
  // after 5000 tries.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return bound;
}

void DevService::stop() {
  // Makes a second call harmless, as when the destructor follows an explicit stop(), and covers a
  // start() that failed before the thread existed.
  if (!impl_->thread.joinable()) return;
  impl_->server.stop();
  // Joining before the Impl is destroyed matters because the thread and its handlers use it.
  impl_->thread.join();
}

std::string DevService::url() const {
  return impl_->url();
}
std::string DevService::publicKey() const {
  return impl_->publicKey;
}

}  // namespace ardvale::devservice
