// The request conventions over WinHTTP: the system's TLS and certificate
// store, the user's proxy settings, connections kept by the session between
// requests. WinHTTP's own time-outs bound each phase only, so a watchman
// thread per request holds the one total time-out and the caller's
// cancellation, and ends the request by closing its handle, which makes the
// blocked call return.
#include <windows.h>
#include <winhttp.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// Closes a WinHTTP handle when it goes, unless the watchman took it.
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
  HINTERNET release() {
    HINTERNET h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  HINTERNET handle_;
};

struct crackedURL {
  ParsedURL parsed;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring target;  // path and query
  bool secure = false;
};

Result<crackedURL> crack(std::string_view url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUserNameLength = static_cast<DWORD>(-1);
  parts.dwPasswordLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  const std::string text(url);
  if (wide.empty() || !WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
    DWORD code = GetLastError();
    if (code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
      std::string scheme(text.substr(0, std::min(text.find(':'), text.size())));
      return fail(
          Error::New(fmt::format("unsupported protocol scheme \"{}\"", boundedText(scheme))));
    }
    return fail(Error::New(
        fmt::format("parse URL \"{}\": {}", boundedText(text), winhttpMessage(code))));
  }
  auto piece = [](const wchar_t* at, DWORD length) {
    return at ? std::wstring(at, length) : std::wstring();
  };
  crackedURL out;
  out.parsed.scheme = narrow(piece(parts.lpszScheme, parts.dwSchemeLength));
  std::transform(out.parsed.scheme.begin(), out.parsed.scheme.end(), out.parsed.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.parsed.scheme != "http" && out.parsed.scheme != "https") {
    return fail(Error::New(
        fmt::format("unsupported protocol scheme \"{}\"", boundedText(out.parsed.scheme))));
  }
  out.host = piece(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring bare = out.host;
  if (bare.size() >= 2 && bare.front() == L'[' && bare.back() == L']') {
    bare = bare.substr(1, bare.size() - 2);
  }
  out.parsed.host = narrow(bare);
  if (out.parsed.host.empty()) {
    return fail(Error::New(fmt::format("parse URL \"{}\": no host", boundedText(text))));
  }
  out.parsed.userInfo = parts.dwUserNameLength > 0 || parts.dwPasswordLength > 0;
  out.port = parts.nPort;
  out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.target = piece(parts.lpszUrlPath, parts.dwUrlPathLength) +
               piece(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out.target.empty()) out.target = L"/";
  const bool defaultPort = (out.secure && out.port == 443) || (!out.secure && out.port == 80);
  out.parsed.forErrors = boundedText(fmt::format(
      "{}://{}{}{}", out.parsed.scheme, narrow(out.host),
      defaultPort ? "" : ":" + std::to_string(out.port), narrow(out.target)));
  return out;
}

// Holds one request's total time-out and its caller's cancellation: when
// either comes first, closes the request handle, which ends the call that
// is waiting on it.
class watchman {
 public:
  watchman(const Context& ctx, Clock::time_point deadline, HINTERNET request)
      : ctx_(ctx),
        deadline_(deadline),
        request_(request),
        registration_(ctx_.onCancel([this] {
          std::lock_guard lock(mu_);
          wake_.notify_all();
        })),
        thread_([this] { watch(); }) {}
  watchman(const watchman&) = delete;
  watchman& operator=(const watchman&) = delete;
  ~watchman() { finish(); }

  // The request is over: stops watching. True when the watchman ended it,
  // in which case it has closed the handle and nobody else may.
  bool finish() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return ended_;
  }
  bool cancelled() const { return cancelled_; }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (finished_) return;
      if (ctx_.doneNoCallbacks()) {
        cancelled_ = true;
        break;
      }
      auto until = deadline_;
      if (auto ctxDeadline = ctx_.deadline()) until = std::min(until, *ctxDeadline);
      if (Clock::now() >= until) break;
      // Wakes for the caller's cancellation; a second's sleep at most, so a
      // deadline of the caller's context is noticed in time too.
      wake_.wait_until(lock, std::min(until, Clock::now() + std::chrono::seconds(1)));
    }
    ended_ = true;
    WinHttpCloseHandle(request_);
  }

  Context ctx_;
  const Clock::time_point deadline_;
  const HINTERNET request_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool finished_ = false;           // under mu_
  bool ended_ = false;              // written by the thread before it ends
  bool cancelled_ = false;          // likewise
  Context::Registration registration_;
  std::thread thread_;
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

void setOption(HINTERNET handle, DWORD option, DWORD value) {
  WinHttpSetOption(handle, option, &value, sizeof value);
}

}  // namespace

Result<detail::ParsedURL> detail::parseURL(std::string_view url) {
  auto cracked = crack(url);
  if (!cracked) return fail(cracked.error());
  return cracked->parsed;
}

struct HttpClient::Shared {
  // One session for the client: WinHTTP keeps its connections open between
  // requests of the same session.
  HINTERNET session = nullptr;

  Shared() {
    // The user's proxy settings, automatic configuration included; systems
    // before Windows 8.1 know only the default settings.
    session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) {
      session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }
  ~Shared() {
    if (session) WinHttpCloseHandle(session);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const Context& ctx, const HttpRequest& request) const {
  auto url = crack(request.url);
  if (!url) return fail(url.error());
  const std::string& method = request.method;
  const std::string prefix = fmt::format("{} \"{}\"", method, url->parsed.forErrors);
  if (method != "POST" && method != "GET") {
    return fail(Error::New(fmt::format("unsupported request method \"{}\"", method)));
  }
  if (!shared_->session) {
    return fail(Error::WithPayload(prefix + ": " + winhttpMessage(GetLastError()),
                                   TransportError{static_cast<int>(GetLastError()), false}));
  }
  const auto deadline = Clock::now() + timeout_;
  auto transportFailure = [&](DWORD code) {
    return fail(Error::WithPayload(prefix + ": " + winhttpMessage(code),
                                   TransportError{static_cast<int>(code), false}));
  };

  internetHandle connection(WinHttpConnect(shared_->session, url->host.c_str(), url->port, 0));
  if (!connection) return transportFailure(GetLastError());
  const std::wstring verb = widen(method);
  internetHandle requestHandle(WinHttpOpenRequest(
      connection.get(), verb.c_str(), url->target.c_str(), nullptr, WINHTTP_NO_REFERER,
      WINHTTP_DEFAULT_ACCEPT_TYPES, url->secure ? WINHTTP_FLAG_SECURE : 0));
  if (!requestHandle) return transportFailure(GetLastError());
  HINTERNET h = requestHandle.get();

  // Each phase bounded by the whole time-out; the watchman holds the total.
  const int phase = static_cast<int>(std::max<std::int64_t>(timeout_.count(), 1));
  WinHttpSetTimeouts(h, phase, phase, phase, phase);
  // No cookies, no authentication of WinHTTP's own, no decompression: the
  // request carries the headers it is given and nothing else.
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

  std::wstring headerText;
  for (const auto& header : request.headers) {
    headerText += widen(header.name) + L": " + widen(header.value) + L"\r\n";
  }

  HttpResponse response;
  watchman watch(ctx, deadline, requestHandle.release());  // it closes the handle from now on
  auto ended = [&](DWORD code) -> Result<HttpResponse> {
    const bool byWatchman = watch.finish();
    if (byWatchman && watch.cancelled()) {
      ctx.cancelled();  // records an expired deadline as the cause
      Error cause = ctx.cause();
      std::string why = cause ? cause.message() : "context canceled";
      return fail(Error::WithPayload(prefix + ": " + why,
                                     TransportError{ERROR_WINHTTP_OPERATION_CANCELLED, true}));
    }
    if (!byWatchman) WinHttpCloseHandle(h);
    return transportFailure(byWatchman ? ERROR_WINHTTP_TIMEOUT : code);
  };

  const DWORD bodySize = static_cast<DWORD>(request.body.size());
  if (!WinHttpSendRequest(h, headerText.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headerText.c_str(),
                          static_cast<DWORD>(headerText.size()),
                          bodySize ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                          bodySize, bodySize, 0) ||
      !WinHttpReceiveResponse(h, nullptr)) {
    return ended(GetLastError());
  }

  DWORD status = 0;
  DWORD statusSize = sizeof status;
  if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize,
                           WINHTTP_NO_HEADER_INDEX)) {
    return ended(GetLastError());
  }
  response.status = static_cast<int>(status);
  response.headers = responseHeaders(h);

  // The body up to the limit; one byte more tells whether more followed.
  char buffer[16384];
  for (;;) {
    const std::size_t room = request.replyLimit - response.body.size();
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(room + 1, sizeof buffer));
    DWORD got = 0;
    if (!WinHttpReadData(h, buffer, wanted, &got)) {
      const DWORD code = GetLastError();
      if (watch.finish()) {
        // The watchman ended it: a time-out or the caller's cancellation.
        if (watch.cancelled()) return ended(code);
        return transportFailure(ERROR_WINHTTP_TIMEOUT);
      }
      // The connection ended after the headers: the reply still counts, its
      // body is what arrived.
      WinHttpCloseHandle(h);
      response.bodyIncomplete = true;
      return response;
    }
    if (got == 0) break;
    if (got > room) {
      response.body.append(buffer, room);
      response.bodyCut = true;
      break;
    }
    response.body.append(buffer, got);
  }
  if (watch.finish()) {
    // Ended by the watchman after the last read: the reply is whole.
    return response;
  }
  WinHttpCloseHandle(h);
  return response;
}

}  // namespace ardvale::service
