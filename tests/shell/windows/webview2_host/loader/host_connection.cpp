/*
 * Carries JSON lines between the loader's objects and the test host over TCP, either as one
 * blocking exchange on a socket of its own or through a lasting connection. In the lasting one a
 * reader thread parses lines into a locked inbox and posts to a message-only window, so replies
 * and events are handled on the thread that created that window. Nothing is delivered unless that
 * thread pumps messages. Replies find their handlers by request id, and delivery is put off while
 * a counted handler runs on that thread.
 */
#include "host_connection.h"

#include <objbase.h>
#include <ws2tcpip.h>

#include <cstdlib>

namespace webview2_test {
namespace {

constexpr UINT kDeliver = WM_APP + 7;
constexpr const wchar_t* kWindowClass = L"ArdvaleWebView2TestLoader";
// 64u << 20 is 67,108,864 bytes. The reader tests its buffer before each recv, so the buffer can
// pass this bound by up to one chunk.
constexpr std::size_t kLongestLine = 64u << 20;

SOCKET connectTo(const std::string& address) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return INVALID_SOCKET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    return INVALID_SOCKET;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  const BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return s;
}

bool sendAll(SOCKET s, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `sent` until all are handed
    // over.
    const int n = send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads lines from `s` into `line` one at a time; false when the connection
// ends or a line grows past the bound.
class lineReader {
 public:
  explicit lineReader(SOCKET s) : s_(s) {}
  // One recv may bring half a line or several lines. If `{"a":1}\n{"b"` arrives, the first call
  // returns `{"a":1}` and `{"b"` stays in buffered_ until its newline comes. A last line without a
  // newline is dropped when the connection ends.
  bool next(std::string& line) {
    for (;;) {
      const auto end = buffered_.find('\n');
      if (end != std::string::npos) {
        line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      if (buffered_.size() > kLongestLine) return false;
      char chunk[65536];
      const int n = recv(s_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  SOCKET s_;
  std::string buffered_;
};

}  // namespace

std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  // With a length of -1 the count includes the terminating null, hence n - 1. For L"é" n is 3 and
  // the string gets 2 bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                    nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

LPWSTR taskText(const std::string& text) {
  const std::wstring wide = widen(text);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  if (out) {
    wide.copy(out, wide.size());
    out[wide.size()] = L'\0';
  }
  return out;
}

std::optional<std::string> hostAddress() {
  const wchar_t* value = _wgetenv(L"ARDVALE_WEBVIEW2_TEST_HOST");
  if (!value || !*value) return std::nullopt;
  return narrow(value);
}

// Blocks the calling thread and needs no message loop. The receive timeout applies to each recv,
// not to the whole exchange, and lines that are not the reply to id 1 are skipped.
std::optional<json> askHost(json request) {
  const auto address = hostAddress();
  if (!address) return std::nullopt;
  SOCKET s = connectTo(*address);
  if (s == INVALID_SOCKET) return std::nullopt;
  const DWORD timeoutMs = 20000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
             sizeof timeoutMs);
  request["id"] = 1;
  std::optional<json> reply;
  if (sendAll(s, request.dump() + "\n")) {
    lineReader reader(s);
    std::string line;
    while (reader.next(line)) {
      json message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("reply", 0) == 1) {
        reply = std::move(message);
        break;
      }
    }
  }
  closesocket(s);
  return reply;
}

std::shared_ptr<hostConnection> hostConnection::open() {
  const auto address = hostAddress();
  if (!address) return nullptr;
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &hostConnection::windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kWindowClass;
    return RegisterClassExW(&windowClass) != 0;
  }();
  if (!registered) return nullptr;
  SOCKET s = connectTo(*address);
  if (s == INVALID_SOCKET) return nullptr;
  HWND window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  if (!window) {
    closesocket(s);
    return nullptr;
  }
  return std::shared_ptr<hostConnection>(new hostConnection(s, window));
}

hostConnection::hostConnection(SOCKET socket, HWND window) : socket_(socket), window_(window) {
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  reader_ = std::thread([this] { readLines(); });
}

hostConnection::~hostConnection() {
  // A request like any other (its answer is not waited for): Chromium ends.
  request({{"op", "releaseEnvironment"}}, nullptr);
  // Shutting the socket down ends the reader's blocking recv, without which join would wait on.
  // The handle and the window are given up only after the reader, which uses both, has ended.
  shutdown(socket_, SD_BOTH);
  if (reader_.joinable()) reader_.join();
  closesocket(socket_);
  SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
  DestroyWindow(window_);
}

void hostConnection::write(const json& message) {
  std::lock_guard lock(writeMu_);
  // The lock keeps lines whole, as one line may need several sends. With the replace handler,
  // invalid UTF-8 in a string becomes U+FFFD instead of making dump throw.
  sendAll(socket_, message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

void hostConnection::request(json message, replyHandler onReply) {
  const std::int64_t id = nextId_++;
  message["id"] = id;
  if (onReply) pending_[id] = std::move(onReply);
  write(message);
}

void hostConnection::tell(json message) { write(message); }

void hostConnection::readLines() {
  lineReader reader(socket_);
  std::string line;
  while (reader.next(line)) {
    json message = json::parse(line, nullptr, false);
    if (!message.is_object()) continue;
    {
      std::lock_guard lock(inboxMu_);
      inbox_.push_back(std::move(message));
    }
    PostMessageW(window_, kDeliver, 0, 0);
  }
  // The host went away: what waits for a reply hears a failure.
  std::lock_guard lock(inboxMu_);
  // The marker goes in behind the messages already received, so replies that did arrive reach
  // their handlers before the remaining ones are failed.
  inbox_.push_back(json{{"hostGone", true}});
  PostMessageW(window_, kDeliver, 0, 0);
}

namespace {
thread_local int handlersRunning = 0;
constexpr UINT_PTR kDeliverLaterTimer = 1;
}  // namespace

int raisingDepth() { return handlersRunning; }
raising::raising() { ++handlersRunning; }
raising::~raising() { --handlersRunning; }

LRESULT CALLBACK hostConnection::windowProc(HWND hwnd, UINT message, WPARAM wparam,
                                            LPARAM lparam) {
  // A window timer repeats until it is killed. deliver() sets it again if a handler is still
  // running.
  if (message == WM_TIMER && wparam == kDeliverLaterTimer) KillTimer(hwnd, kDeliverLaterTimer);
  if (message == kDeliver || (message == WM_TIMER && wparam == kDeliverLaterTimer)) {
    if (auto* self = reinterpret_cast<hostConnection*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA))) {
      self->deliver();
    }
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

void hostConnection::deliver() {
  // A handler runs a message loop of its own: what comes waits until it has
  // returned, and the program is told it does what WebView2 does not support.
  if (raisingDepth() > 0) {
    if (!reportedNesting_) {
      tell({{"op", "violation"}, {"what", "a message loop run inside a WebView2 handler"}});
      reportedNesting_ = true;
    }
    // Setting a timer with the same id replaces the earlier one, so many posts during one nested
    // loop leave a single timer.
    SetTimer(window_, kDeliverLaterTimer, 50, nullptr);
    return;
  }
  // A handler may release the last object that holds the connection.
  const auto keep = shared_from_this();
  std::vector<json> messages;
  {
    // The lock covers only the swap, so the reader can add messages while handlers run. A later
    // post may then find the inbox empty, which is harmless.
    std::lock_guard lock(inboxMu_);
    messages.swap(inbox_);
  }
  for (const json& message : messages) {
    if (message.contains("hostGone")) {
      // Moved out first, because a handler may send a new request and so change pending_ during
      // the walk.
      auto waiting = std::move(pending_);
      pending_.clear();
      for (auto& [id, onReply] : waiting) {
        onReply(json{{"reply", id}, {"ok", false}, {"hresult", static_cast<int>(E_ABORT)}});
      }
      continue;
    }
    if (message.contains("reply")) {
      const auto found = pending_.find(message.value("reply", std::int64_t{0}));
      if (found == pending_.end()) continue;
      // Taken out of the map before the call, so the handler runs once and may itself add
      // requests.
      replyHandler onReply = std::move(found->second);
      pending_.erase(found);
      onReply(message);
      continue;
    }
    if (onEvent_) {
      // A copy: the handler may replace or clear itself.
      eventHandler handler = onEvent_;
      handler(message);
      continue;
    }
    // Nobody listens: the host hears what WebView2 does when no handler
    // is registered.
    const std::string event = message.value("event", "");
    if (event == "resourceRequested") {
      tell({{"op", "resourceResponse"}, {"request", message.value("request", 0)}});
    } else if (event == "navigationStarting") {
      tell({{"op", "navigationDecision"},
            {"navigation", message.value("navigation", 0)},
            {"cancel", false}});
    } else if (event == "newWindowRequested") {
      tell({{"op", "newWindowDecision"}, {"request", message.value("request", 0)},
            {"handled", false}});
    }
  }
}

}  // namespace webview2_test
