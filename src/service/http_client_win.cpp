// The request conventions over WinHTTP: the system's TLS and certificate
// store, the user's proxy settings, connections kept by the session between
// requests.
//
// WinHTTP runs in its asynchronous mode. A blocking call cannot be ended
// from outside: closing the handle under it does not make it return on every
// system (under Wine it waits for the server). So each step (send, receive
// the headers, read) is started, and the caller waits on a condition that the
// status callback signals, bounded by the one total time-out and woken by the
// caller's cancellation. To give up, the caller closes the request handle and
// returns at once; everything the callback may still touch (the state it
// signals, the body being sent, the buffer being read into) is owned by the
// request and freed when WinHTTP reports the handle closing. No thread of our
// own per request.
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/ip_text.h"
#include "base/outside_text.h"
#include "platform/windows_helpers_win.h"
#include "service/http_client.h"
#include "service/http_client_detail.h"
#include "service/http_error.h"

namespace ardvale::service {
namespace {

using detail::equalsNoCase;
using detail::ParsedURL;
using detail::trimSpace;
using platform::win::narrow;
using platform::win::widen;

// WinHTTP's errors in the words the Linux client uses for the same failures,
// so that the user reads the same texts on both systems.
std::string winhttpMessage(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "Timeout was reached";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Couldn't resolve host name";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "Connection was reset or closed";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "SSL peer certificate or secure connection failed";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "Weird server reply";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "Number of redirects hit maximum amount";
    default:
      break;
  }
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), code, 0,
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"";
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return text.empty() ? fmt::format("WinHTTP error {}", code) : narrow(text);
}

// Closes a WinHTTP handle when it goes.
class internetHandle {
 public:
  explicit internetHandle(HINTERNET handle = nullptr) : handle_(handle) {}
  internetHandle(const internetHandle&) = delete;
  internetHandle& operator=(const internetHandle&) = delete;
  ~internetHandle() {
    if (handle_) WinHttpCloseHandle(handle_);
  }
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HINTERNET handle_;
};

// An http or https URL taken apart for WinHttpConnect and WinHttpOpenRequest.
struct splitURL {
  ParsedURL parsed;
  std::wstring host;  // as WinHttpConnect takes it: an IPv6 address in brackets
  INTERNET_PORT port = 0;
  std::wstring target;  // path and query
  bool secure = false;
};

bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool isHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~';
}

// The program's own parser rather than WinHttpCrackUrl: WinHTTP is handed
// the host, port and target separately, so what is checked here is exactly
// what is requested (and Wine's cracker misreads IPv6 hosts). Strict: printable
// ASCII only, an authority after "//", a port from 1 to 65535.
Result<splitURL> split(std::string_view url) {
  const std::string text(url);
  auto bad = [&](std::string_view why) {
    return fail(Error::New(fmt::format("parse URL \"{}\": {}", boundedText(text), why)));
  };
  if (std::any_of(url.begin(), url.end(), [](char c) { return c <= ' ' || c >= 0x7f; })) {
    return bad("malformed input");
  }
  const std::size_t colon = url.find(':');
  const std::string_view scheme = url.substr(0, colon);
  if (colon == std::string_view::npos || scheme.empty() ||
      !std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), isSchemeChar)) {
    return bad("no scheme");
  }
  splitURL out;
  out.parsed.scheme = std::string(scheme);
  std::transform(out.parsed.scheme.begin(), out.parsed.scheme.end(), out.parsed.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.parsed.scheme != "http" && out.parsed.scheme != "https") {
    return fail(Error::New(
        fmt::format("unsupported protocol scheme \"{}\"", boundedText(out.parsed.scheme))));
  }
  out.secure = out.parsed.scheme == "https";
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return bad("no host");
  rest.remove_prefix(2);

  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view target = rest.substr(authority.size());
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    out.parsed.userInfo = !info.empty() && info != ":";
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("bad IPv6 address");
    host = authority.substr(1, close - 1);
    if (!iptext::parseIPv6(std::string(host))) return bad("bad IPv6 address");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return bad("bad port number");
    if (!after.empty()) port = after.substr(1);
  } else {
    const std::size_t portColon = authority.find(':');
    host = authority.substr(0, portColon);
    if (portColon != std::string_view::npos) port = authority.substr(portColon + 1);
    if (!std::all_of(host.begin(), host.end(), isHostChar)) return bad("bad host name");
  }
  if (host.empty()) return bad("no host");
  out.parsed.host = std::string(host);

  unsigned long portNumber = out.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (!port.empty()) {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c));
        })) {
      return bad("bad port number");
    }
    portNumber = std::stoul(std::string(port));
    if (portNumber == 0 || portNumber > 65535) return bad("bad port number");
  }
  out.port = static_cast<INTERNET_PORT>(portNumber);

  target = target.substr(0, target.find('#'));  // a fragment is never sent
  std::string path = target.starts_with('/') ? std::string(target) : "/" + std::string(target);
  const std::string authorityText =
      authority.starts_with('[') ? "[" + out.parsed.host + "]" : out.parsed.host;
  out.host = widen(authorityText);
  out.target = widen(path);
  const bool defaultPort = out.port == (out.secure ? 443 : 80);
  out.parsed.forErrors =
      boundedText(fmt::format("{}://{}{}{}", out.parsed.scheme, authorityText,
                              defaultPort ? "" : ":" + std::to_string(out.port), path));
  return out;
}

// One request's meeting point with WinHTTP's status callback, and the
// buffers WinHTTP uses while a step runs. Shared by the caller and the
// callback; the callback's share goes when the request handle closes.
struct exchange {
  std::mutex mu;
  std::condition_variable changed;
  bool completed = false;  // the step in progress has ended (under mu)
  DWORD error = 0;         // its failure, 0 for success (under mu)
  DWORD bytes = 0;         // bytes a read brought (under mu)

  std::string body;
  std::wstring headers;
  std::array<char, 16384> buffer{};

  void finish(DWORD failure, DWORD count) {
    {
      std::lock_guard lock(mu);
      completed = true;
      error = failure;
      bytes = count;
    }
    changed.notify_all();
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0) return;  // the session's and connections' own notices
  auto* share = reinterpret_cast<std::shared_ptr<exchange>*>(context);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      (*share)->finish(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      (*share)->finish(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      (*share)->finish(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      delete share;  // the last notice for this request
      break;
    default:
      break;
  }
}

// How waiting for a step ended.
enum class stepEnd { completed, timedOut, cancelled };

// A request in flight: its handle, its exchange, and the rules for giving up.
class flight {
 public:
  flight(const Context& ctx, Clock::time_point deadline)
      : ctx_(ctx), deadline_(deadline), x_(std::make_shared<exchange>()) {}
  flight(const flight&) = delete;
  flight& operator=(const flight&) = delete;
  // Closing the handle ends whatever step is still running; the exchange
  // lives on with the callback until WinHTTP has let go of the request.
  ~flight() {
    if (request_) WinHttpCloseHandle(request_);
  }

  exchange& x() { return *x_; }

  // Takes over a new request handle and ties it to the callback. False when
  // WinHTTP refused, with GetLastError() set.
  bool attach(HINTERNET request) {
    request_ = request;
    const DWORD notices = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES;
    if (WinHttpSetStatusCallback(request_, &onStatus, notices, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK) {
      return false;
    }
    auto* share = new std::shared_ptr<exchange>(x_);
    context_ = reinterpret_cast<DWORD_PTR>(share);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context_, sizeof context_)) {
      const DWORD code = GetLastError();
      delete share;
      context_ = 0;
      SetLastError(code);
      return false;
    }
    return true;
  }
  DWORD_PTR context() const { return context_; }

  // Starts a step with `start` (a WinHTTP call in asynchronous mode) and
  // waits until it ends, the total time-out passes or the caller's context
  // ends. A call that fails at once ends the step with its error.
  template <typename Start>
  stepEnd run(Start start) {
    {
      std::lock_guard lock(x_->mu);
      x_->completed = false;
      x_->error = 0;
      x_->bytes = 0;
    }
    if (!start()) {
      x_->finish(GetLastError(), 0);
      return stepEnd::completed;
    }
    // The waker holds a share of its own: a cancellation racing with the end
    // of the request must not touch a freed exchange.
    auto wake = ctx_.onCancel([x = x_] {
      std::lock_guard lock(x->mu);
      x->changed.notify_all();
    });
    std::unique_lock lock(x_->mu);
    for (;;) {
      if (x_->completed) return stepEnd::completed;
      if (ctx_.doneNoCallbacks()) return stepEnd::cancelled;
      if (Clock::now() >= deadline_) return stepEnd::timedOut;
      auto until = deadline_;
      if (auto ctxDeadline = ctx_.deadline()) until = std::min(until, *ctxDeadline);
      x_->changed.wait_until(lock, until);
    }
  }

  DWORD error() {
    std::lock_guard lock(x_->mu);
    return x_->error;
  }
  DWORD bytes() {
    std::lock_guard lock(x_->mu);
    return x_->bytes;
  }

 private:
  Context ctx_;
  Clock::time_point deadline_;
  std::shared_ptr<exchange> x_;
  HINTERNET request_ = nullptr;
  DWORD_PTR context_ = 0;
};

// The headers of the final response: every line after the status line.
std::vector<HttpHeader> responseHeaders(HINTERNET request) {
  std::vector<HttpHeader> headers;
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return headers;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return headers;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = narrow(raw);
  std::size_t at = text.find('\n');  // past the status line
  while (at != std::string::npos && at + 1 < text.size()) {
    std::size_t end = text.find('\n', at + 1);
    std::string_view line(text.data() + at + 1,
                          (end == std::string::npos ? text.size() : end) - at - 1);
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.push_back({std::string(trimSpace(line.substr(0, colon))),
                         std::string(trimSpace(line.substr(colon + 1)))});
    }
    at = end;
  }
  return headers;
}

// The body length the Content-Length header announces; 0 without one.
std::uint64_t announcedLength(const HttpResponse& response) {
  const std::string value = response.header("Content-Length");
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  return ec == std::errc() && end == value.data() + value.size() ? length : 0;
}

void setOption(HINTERNET handle, DWORD option, DWORD value) {
  WinHttpSetOption(handle, option, &value, sizeof value);
}

}  // namespace

Result<detail::ParsedURL> detail::parseURL(std::string_view url) {
  auto cracked = split(url);
  if (!cracked) return fail(cracked.error());
  return cracked->parsed;
}

struct HttpClient::Shared {
  // One session for the client: WinHTTP keeps its connections open between
  // requests of the same session.
  HINTERNET session = nullptr;
  DWORD openError = 0;  // why there is no session

  Shared() {
    // The user's proxy settings, automatic configuration included; systems
    // before Windows 8.1 know only the default settings.
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session) {
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (!session) openError = GetLastError();
  }
  ~Shared() {
    if (session) WinHttpCloseHandle(session);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  auto url = split(request.url);
  if (!url) return fail(url.error());
  const std::string& method = request.method;
  const std::string prefix = fmt::format("{} \"{}\"", method, url->parsed.forErrors);
  if (method != "POST" && method != "GET") {
    return fail(Error::New(fmt::format("unsupported request method \"{}\"", method)));
  }
  auto transportFailure = [&](DWORD code) {
    return fail(Error::WithPayload(prefix + ": " + winhttpMessage(code),
                                   TransportError{static_cast<int>(code), false}));
  };
  if (!shared_->session) return transportFailure(shared_->openError);
  const auto deadline = Clock::now() + timeout_;

  // Declared before the request so that the request handle closes first.
  internetHandle connection(WinHttpConnect(shared_->session, url->host.c_str(), url->port, 0));
  if (!connection) return transportFailure(GetLastError());
  flight call(ctx, deadline);
  const std::wstring verb = widen(method);
  HINTERNET h = WinHttpOpenRequest(connection.get(), verb.c_str(), url->target.c_str(), nullptr,
                                   WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   url->secure ? WINHTTP_FLAG_SECURE : 0);
  if (!h || !call.attach(h)) return transportFailure(GetLastError());

  // Each phase bounded by the whole time-out, so that a request given up
  // early still ends by then inside WinHTTP; the wait below holds the total.
  const int phase = static_cast<int>(std::max<std::int64_t>(timeout_.count(), 1));
  WinHttpSetTimeouts(h, phase, phase, phase, phase);
  // No cookies, no authentication of WinHTTP's own, no decompression: the
  // request carries the headers it is given (and what HTTP itself needs).
  setOption(h, WINHTTP_OPTION_DISABLE_FEATURE,
            WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION);
  if (request.followRedirects) {
    setOption(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS);
    setOption(h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, static_cast<DWORD>(kMaxRedirects));
  } else {
    setOption(h, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
  }
  // Loopback never goes through a proxy.
  if (detail::isLoopbackHost(url->parsed.host)) {
    WINHTTP_PROXY_INFO direct{};
    direct.dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    WinHttpSetOption(h, WINHTTP_OPTION_PROXY, &direct, sizeof direct);
  }

  exchange& x = call.x();
  for (const auto& header : request.headers) {
    x.headers += widen(header.name) + L": " + widen(header.value) + L"\r\n";
  }
  x.body = request.body;

  auto givenUp = [&](stepEnd end) -> Result<HttpResponse> {
    if (end == stepEnd::timedOut) return transportFailure(ERROR_WINHTTP_TIMEOUT);
    ctx.cancelled();  // records an expired deadline as the cause
    Error cause = ctx.cause();
    std::string why = cause ? cause.message() : "context canceled";
    return fail(Error::WithPayload(prefix + ": " + why,
                                   TransportError{ERROR_WINHTTP_OPERATION_CANCELLED, true}));
  };

  const DWORD bodySize = static_cast<DWORD>(x.body.size());
  stepEnd end = call.run([&] {
    return WinHttpSendRequest(
        h, x.headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : x.headers.c_str(),
        static_cast<DWORD>(x.headers.size()), bodySize ? x.body.data() : WINHTTP_NO_REQUEST_DATA,
        bodySize, bodySize, call.context());
  });
  if (end != stepEnd::completed) return givenUp(end);
  if (DWORD code = call.error()) return transportFailure(code);
  end = call.run([&] { return WinHttpReceiveResponse(h, nullptr); });
  if (end != stepEnd::completed) return givenUp(end);
  if (DWORD code = call.error()) return transportFailure(code);

  HttpResponse response;
  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                           WINHTTP_NO_HEADER_INDEX)) {
    return transportFailure(GetLastError());
  }
  response.status = static_cast<int>(status);
  response.headers = responseHeaders(h);

  // The body up to the limit; one byte more tells whether more followed.
  for (;;) {
    const std::size_t room = request.replyLimit - response.body.size();
    const DWORD wanted = static_cast<DWORD>(std::min(room + 1, x.buffer.size()));
    end = call.run([&] { return WinHttpReadData(h, x.buffer.data(), wanted, nullptr); });
    if (end != stepEnd::completed) return givenUp(end);
    if (DWORD code = call.error()) {
      // The connection ended after the headers: the reply still counts, its
      // body is what arrived. WinHTTP's own time-out stays a failure.
      if (code == ERROR_WINHTTP_TIMEOUT) return transportFailure(code);
      response.bodyIncomplete = true;
      return response;
    }
    const DWORD got = call.bytes();
    if (got == 0) {
      // Wine's WinHTTP ends the body quietly when the connection ends
      // early: the length the server announced tells.
      response.bodyIncomplete = response.body.size() < announcedLength(response);
      break;
    }
    if (got > room) {
      response.body.append(x.buffer.data(), room);
      response.bodyCut = true;
      break;
    }
    response.body.append(x.buffer.data(), got);
  }
  return response;
}

}  // namespace ardvale::service
