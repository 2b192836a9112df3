// The page's way into the companion, in the window program:
// `window.ardvale.call/on`, installed as a user script before the page's own
// script runs. A call travels over a script message handler with a reply;
// the bridge checks it, numbers it and passes it to the companion, and
// answers the page when the companion's reply comes back. The reply names
// the calling document's bridge id, which the page's script checks. Events from the
// companion are handed to the page whole. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace ardvale::shell {

class pendingReply;

class pageBridge {
 public:
  using sender = std::function<void(std::string message)>;

  explicit pageBridge(sender toCompanion);
  ~pageBridge();
  pageBridge(const pageBridge&) = delete;
  pageBridge& operator=(const pageBridge&) = delete;

  // The user script and the message handler go on the content manager of
  // `view`, whose page has not loaded yet.
  void attach(WebKitWebView* view);
  // The view is going away; later events are dropped.
  void detach();

  // The companion's reply to call `id` (the bridge's own number), passed on
  // to the page's call. Unknown ids are ignored.
  void answer(std::uint64_t id, const std::string& message);
  // An event message from the companion, passed on to the page.
  void deliver(const std::string& message);

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);

  sender toCompanion_;
  WebKitWebView* view_ = nullptr;
  std::uint64_t lastId_ = 0;
  std::map<std::uint64_t, std::unique_ptr<pendingReply>> pending_;
};

}  // namespace ardvale::shell
