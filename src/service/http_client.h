// The request conventions shared by every call to the service, over libcurl
// (WinHTTP on Windows): one total time-out per call, no headers beyond the
// ones given, no redirects unless a request asks for them, reply bodies read
// up to a limit, cancellation through a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardvale::service {

// The most of a reply body that the program reads for the market upload and
// the device-link calls.
inline constexpr std::size_t kReplyLimit = 65536;

// `base` without its trailing "/" characters.
std::string trimTrailingSlashes(std::string_view base);
// `base` without trailing "/" followed by `path` (which begins with "/").
std::string joinURL(std::string_view base, std::string_view path);

// Calls that carry the account token refuse a plain-http URL unless its host
// is a loopback address or "localhost". Also fails for a URL that cannot be
// parsed or whose scheme is neither http nor https.
Error checkTokenTransport(std::string_view url);

// The parts of an http or https URL that the program decides on, as
// libcurl's own parser reads them (so what is checked is what is requested).
struct urlParts {
  std::string scheme;  // lower case
  std::string host;    // without a port; without brackets for IPv6
  bool userInfo = false;  // a user name or password is present
};
// Fails for text that does not parse, has no host, or whose scheme is
// neither http nor https.
Result<urlParts> parseHttpURL(std::string_view url);

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  // Bytes of the reply body kept; the transfer stops once they are read.
  // 0: the body is not read at all.
  std::size_t replyLimit = kReplyLimit;
  // Follow redirects (at most kMaxRedirects, http and https only) within the
  // same total time-out; the response is the final one. Calls that carry the
  // account token never set this.
  bool followRedirects = false;
};

inline constexpr long kMaxRedirects = 10;

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in order
  std::string body;                 // at most the request's replyLimit bytes
  bool bodyCut = false;             // more body followed what was kept
  // The connection ended after the headers, before the whole body arrived;
  // `body` holds what did.
  bool bodyIncomplete = false;

  // The first header of that name (compared without case), or "".
  std::string header(std::string_view name) const;
};

// An HTTP client with one total time-out for each request (connecting,
// sending, waiting and reading). Safe for concurrent use: requests share the
// connection cache under locks.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }

  // Performs the request. A reply of any status is a success here, also one
  // whose connection ended after the headers (bodyIncomplete). No reply
  // (transport failure, time-out, or `ctx` ending) is an error carrying
  // TransportError. A request that cannot be built is a plain error.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& request) const;

 private:
  struct Shared;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace ardvale::service
