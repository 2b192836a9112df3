// The page's way into the program: `window.ardvale.call/on`, installed as a
// user script before the page's own script runs. Calls travel over a script
// message handler with a reply, run on worker threads (an operation may wait
// on the network or the disk, which must never freeze the window) and are
// answered back on the GTK main loop. Events reach the page from any thread
// through the main loop, their JSON passed as a function argument.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/call_workers.h"
#include "shell/page_messages.h"

namespace ardvale::core {
class CompanionService;
}

namespace ardvale::shell {

class pendingReply;

class pageBridge {
 public:
  explicit pageBridge(std::size_t workers = 4);
  ~pageBridge();
  pageBridge(const pageBridge&) = delete;
  pageBridge& operator=(const pageBridge&) = delete;

  // Before any page is attached; the service outlives the bridge's workers.
  void setService(core::CompanionService* service) { service_ = service; }

  // Main thread: the user script and the message handler go on the
  // content manager of `view`, whose page has not loaded yet.
  void attach(WebKitWebView* view);
  // Main thread: the view is going away; later events are dropped.
  void detach();

  // Any thread: delivers `event` with its one JSON argument to the page.
  // Dropped while no page is attached.
  void emit(std::string_view event, std::string json);

  // Lets the running calls finish, drops the queued ones and ends the
  // workers. Later calls are not answered.
  void stop();

 private:
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer self);
  void runCall(pageCall call, std::shared_ptr<pendingReply> reply);

  core::CompanionService* service_ = nullptr;
  WebKitWebView* view_ = nullptr;  // main thread only
  std::atomic<bool> attached_ = false;

  callWorkers workers_;
};

}  // namespace ardvale::shell
