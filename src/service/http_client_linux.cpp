/*
 * Carries out HTTP requests with libcurl and takes URLs apart with libcurl's own parser.
 * HttpClient::send parses the URL, borrows a multi handle from Shared, sets up a fresh easy handle
 * and drives it until it finishes or the context ends; onBody and onHeader fill the HttpResponse
 * while curl_multi_perform runs. A Waker lets a cancellation on another thread interrupt the wait.
 * Shared lives as long as the client and holds what its calls have in common: name lookups, TLS
 * sessions and a few idle multi handles with their open connections.
 */
#include "service/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/outside_text.h"
#include "service/http_client_detail.h"
#include "service/http_error.h"

namespace ardvale::service {
namespace {

using detail::equalsNoCase;
using detail::ParsedURL;
using detail::trimSpace;

// libcurl's global set-up has to precede its other calls. parseURL and Shared both come through
// here, and call_once makes simultaneous first callers wait until it is done.
void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Result<detail::ParsedURL> detail::parseURL(std::string_view url) {
  ensureCurl();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return fail(Error::New("parse URL: out of memory"));
  std::string text(url);
  // The flag lets schemes libcurl does not support pass the parser, so that the scheme check
  // further down can refuse them with its own message.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return fail(
        Error::New(fmt::format("parse URL \"{}\": {}", boundedText(text), curl_url_strerror(rc))));
  }
  // Copies one part out and frees libcurl's string. A part that is absent reads as "".
  auto part = [&](CURLUPart which) -> std::string {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which, &value, 0) != CURLUE_OK || !value) return {};
    std::string out(value);
    curl_free(value);
    return out;
  };
  ParsedURL parsed;
  parsed.userInfo = !part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty();
  parsed.scheme = part(CURLUPART_SCHEME);
  std::transform(parsed.scheme.begin(), parsed.scheme.end(), parsed.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  parsed.host = part(CURLUPART_HOST);
  // libcurl reports an IPv6 host with its brackets; "[::1]" becomes "::1", the form isLoopbackHost
  // can parse.
  if (parsed.host.size() >= 2 && parsed.host.front() == '[' && parsed.host.back() == ']') {
    parsed.host = parsed.host.substr(1, parsed.host.size() - 2);
  }
  // These calls erase the credentials before the URL is put together again for forErrors, so
  // userInfo has to be worked out above them.
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  parsed.forErrors = boundedText(part(CURLUPART_URL));
  if (parsed.scheme != "http" && parsed.scheme != "https") {
    return fail(
        Error::New(fmt::format("unsupported protocol scheme \"{}\"", boundedText(parsed.scheme))));
  }
  if (parsed.host.empty()) {
    return fail(Error::New(fmt::format("parse URL \"{}\": no host", boundedText(text))));
  }
  return parsed;
}

namespace {

// Loopback never goes through a proxy from the environment.
std::string noProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v && *v) return std::string(v) + "," + list;
  }
  return list;
}

struct Sink {
  std::size_t limit = 0;
  HttpResponse* response = nullptr;
};

// What the header callback has seen of the final response.
struct HeaderSink {
  HttpResponse* response = nullptr;
  bool complete = false;  // the blank line after the headers arrived
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t len = size * count;
  std::string& body = sink->response->body;
  // The body never grows past the limit, so this subtraction cannot wrap. With a limit of 65536
  // and 65000 bytes held, a block of 1000 adds 536 and sets bodyCut; a block that fits exactly
  // does not.
  std::size_t room = sink->limit - body.size();
  if (len > room) {
    body.append(data, room);
    sink->response->bodyCut = true;
    // A count other than `len` makes libcurl end with CURLE_WRITE_ERROR, which send accepts when
    // bodyCut is set.
    return 0;  // enough read: stop the transfer
  }
  body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HeaderSink*>(user);
  HttpResponse* response = sink->response;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Clearing here leaves only the last response's headers when redirects are followed.
    response->headers.clear();  // a new response (after 100 Continue, say)
    sink->complete = false;
  } else if (trimSpace(line).empty()) {
    sink->complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    response->headers.push_back({std::string(trimSpace(line.substr(0, colon))),
                                 std::string(trimSpace(line.substr(colon + 1)))});
  }
  // Lines that match no case are skipped but still counted as consumed, since a smaller number
  // would abort the transfer.
  return size * count;
}

// Wakes the transfer loop when the context is cancelled. The callback can run
// on another thread after the transfer has ended, so the handle is guarded.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void wake() {
    // The lock is held across the wakeup, so detach cannot return while another thread is still
    // using the handle.
    std::lock_guard lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  // Must run before the multi handle goes back to Shared; after it, a late wake does nothing.
  void detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by the value libcurl passes to the lock
  // callbacks.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // Transfers run on multi handles of their own, one thread each; a finished
  // one keeps its open connections here for the next request, so that a run
  // of requests to one service pays for one connection and TLS handshake.
  static constexpr std::size_t kKeptMultis = 4;
  std::mutex idleMu;
  std::vector<CURLM*> idle;

  Shared() {
    ensureCurl();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // libcurl keeps this pointer for the callbacks, so the object must not move; HttpClient holds
    // it through a unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    // Name lookups and TLS sessions only: libcurl's shared connection cache
    // is not safe between concurrent threads.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that an easy handle still uses, so no send may be running when
  // the client is destroyed.
  ~Shared() {
    for (CURLM* multi : idle) curl_multi_cleanup(multi);
    curl_share_cleanup(share);
  }

  CURLM* takeMulti() {
    {
      std::lock_guard lock(idleMu);
      if (!idle.empty()) {
        // The handle returned last is taken first, so its connections have been idle for the
        // shortest time.
        CURLM* multi = idle.back();
        idle.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }
  void giveBack(CURLM* multi) {
    {
      std::lock_guard lock(idleMu);
      // Beyond kKeptMultis the handle is closed along with its connections, outside the lock so
      // that other callers need not wait for that.
      if (idle.size() < kKeptMultis) {
        idle.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

  // The access kind is ignored: shared reads lock exclusively too, which a plain mutex allows and
  // which costs only some waiting.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  auto parsed = detail::parseURL(request.url);
  if (!parsed) return fail(parsed.error());
  std::string method = request.method;
  std::string prefix = fmt::format("{} \"{}\"", method, parsed->forErrors);

  // The multi handle goes back to the client after the easy one has left it.
  auto giveBack = [shared = shared_.get()](CURLM* m) { shared->giveBack(m); };
  std::unique_ptr<CURLM, decltype(giveBack)> multi(shared_->takeMulti(), giveBack);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy || !multi) return fail(Error::New(prefix + ": out of memory"));

  struct curl_slist* headerList = nullptr;
  bool acceptGiven = false;
  bool typeGiven = false;
  for (const auto& h : request.headers) {
    // curl_slist_append copies the text, so the temporary string may go at once.
    headerList = curl_slist_append(headerList, (h.name + ": " + h.value).c_str());
    acceptGiven = acceptGiven || equalsNoCase(h.name, "Accept");
    typeGiven = typeGiven || equalsNoCase(h.name, "Content-Type");
  }
  // No headers of libcurl's own beyond what HTTP needs.
  if (!acceptGiven) headerList = curl_slist_append(headerList, "Accept:");
  // A name with nothing after the colon removes libcurl's default header; a POST would otherwise
  // claim to be form data.
  if (!typeGiven) headerList = curl_slist_append(headerList, "Content-Type:");
  // Without this, libcurl may send "Expect: 100-continue" with larger bodies and pause for the
  // server's go-ahead.
  headerList = curl_slist_append(headerList, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(headerList,
                                                                      curl_slist_free_all);

  HttpResponse response;
  // libcurl gets bare pointers to the sinks and the error buffer, so they must stay in place until
  // the easy handle has been removed below.
  Sink sink{request.replyLimit, &response};
  HeaderSink headerSink{&response};
  char errorText[CURL_ERROR_SIZE] = {};
  std::string noProxy = noProxyList();

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
  if (request.followRedirects) {
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headerSink);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied, so `request` must outlive the transfer. The explicit size lets it
    // contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    return fail(Error::New(fmt::format("unsupported request method \"{}\"", method)));
  }

  curl_multi_add_handle(multi.get(), h);
  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  // The callback owns a share of the waker, so a cancellation that arrives late still finds a live
  // object.
  auto registration = ctx.onCancel([waker] { waker->wake(); });

  bool cancelled = false;
  int running = 1;
  while (running) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) break;
    // Tested before the context, so a transfer that finishes in the same round counts as finished
    // and not as cancelled.
    if (!running) break;
    if (ctx.doneNoCallbacks()) {
      cancelled = true;
      break;
    }
    int waitMs = 1000;
    if (auto deadline = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // Adding 1 makes up for the rounding down: with 0.4 ms left the wait is 1 ms instead of a
      // busy loop at 0. With 2500 ms left it is 1000, and past the deadline it is 0.
      waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
    }
    // Returns on socket activity, on a wakeup from the Waker or when the wait is over; the loop
    // then looks at everything again.
    curl_multi_poll(multi.get(), nullptr, 0, waitMs, nullptr);
  }
  waker->detach();

  CURLcode code = CURLE_OK;
  if (!cancelled) {
    int queued = 0;
    // Stands when curl_multi_perform failed and no finished message was queued, so that case does
    // not pass for success.
    code = CURLE_RECV_ERROR;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    }
  }
  // The easy handle must leave before the multi handle is given back for another request; its
  // result can still be queried afterwards.
  curl_multi_remove_handle(multi.get(), h);

  if (cancelled) {
    ctx.cancelled();  // records an expired deadline as the cause
    Error cause = ctx.cause();
    std::string why = cause ? cause.message() : "context canceled";
    return fail(
        Error::WithPayload(prefix + ": " + why, TransportError{CURLE_ABORTED_BY_CALLBACK, true}));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A connection that ends after the final response's headers still brought a
  // reply: its status decides, and its body is what arrived. Time-outs stay
  // transport failures.
  bool cutAfterHeaders = (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR) &&
                         headerSink.complete && status >= 200;
  response.bodyIncomplete = cutAfterHeaders;
  // Two codes besides CURLE_OK can still bring a reply: the write error that onBody provokes at
  // the limit, and a connection lost after the headers. A 200 that promised 500 bytes and closed
  // after 200 is returned with bodyIncomplete set.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && response.bodyCut) && !cutAfterHeaders) {
    // libcurl does not fill the buffer for every failure; the general text for the code stands in
    // when it is empty.
    std::string why = errorText[0] ? std::string(errorText) : curl_easy_strerror(code);
    return fail(Error::WithPayload(prefix + ": " + why, TransportError{code, false}));
  }
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace ardvale::service
