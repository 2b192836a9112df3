// The test loader's line to the WebView2 test host (host.py): JSON lines
// over one TCP connection on 127.0.0.1. Requests carry an id the host's reply
// echoes; the host's events and replies are handed to the thread that made
// the connection through its message loop, as WebView2 raises its events.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace webview2_test {

using json = nlohmann::json;

std::string narrow(const wchar_t* text);
std::wstring widen(const std::string& text);
// Text for an out parameter, allocated as WebView2 allocates it.
LPWSTR taskText(const std::string& text);

// Where the host listens ("127.0.0.1:PORT"), from ARDVALE_WEBVIEW2_TEST_HOST.
std::optional<std::string> hostAddress();

// Sends one request on a connection of its own and waits for its reply: for
// the loader's synchronous functions.
std::optional<json> askHost(json request);

// WebView2 raises its events and completions one at a time on the thread
// that made the web view, never inside a handler that still runs (a handler
// that runs a message loop of its own, such as a message box's, gets nothing
// until it returns). How many handlers run now on this thread.
int raisingDepth();
struct raising {
  raising();
  ~raising();
  raising(const raising&) = delete;
  raising& operator=(const raising&) = delete;
};

class hostConnection : public std::enable_shared_from_this<hostConnection> {
 public:
  using replyHandler = std::function<void(const json& reply)>;
  using eventHandler = std::function<void(const json& event)>;

  // Connects from the calling thread, whose message loop then runs the
  // handlers; nothing when the host cannot be reached.
  static std::shared_ptr<hostConnection> open();
  ~hostConnection();
  hostConnection(const hostConnection&) = delete;
  hostConnection& operator=(const hostConnection&) = delete;

  // A request whose reply goes to `onReply` (on the connection's thread).
  void request(json message, replyHandler onReply = {});
  // A message that has no reply.
  void tell(json message);
  // Where events go; none: each is answered as if nobody handled it.
  void setEventHandler(eventHandler handler) { onEvent_ = std::move(handler); }
  // Once its browser process has exited, every object of the connection
  // answers HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
  void browserExited() { browserExited_ = true; }
  bool hasBrowser() const { return !browserExited_; }
  // The thread whose objects these are; a call from another one fails.
  bool onOwnThread() const { return GetCurrentThreadId() == thread_; }

 private:
  hostConnection(SOCKET socket, HWND window);
  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void readLines();
  void deliver();
  void write(const json& message);

  SOCKET socket_;
  HWND window_;  // message-only, on the connection's thread
  std::thread reader_;
  std::mutex writeMu_;
  std::mutex inboxMu_;
  std::vector<json> inbox_;  // guarded by inboxMu_
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, replyHandler> pending_;
  eventHandler onEvent_;
  bool browserExited_ = false;
  bool reportedNesting_ = false;
  DWORD thread_ = GetCurrentThreadId();
};

}  // namespace webview2_test
