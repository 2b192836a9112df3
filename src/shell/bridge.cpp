#include "shell/bridge.h"

#include <cassert>
#include <memory>
#include <thread>

#include "core/page_operations.h"
#include "shell/main_loop.h"
#include "shell/page_messages.h"

namespace ardvale::shell {

namespace {

constexpr const char* kHandlerName = "ardvale";

// Defines window.ardvale before the page's script runs. Calls and their
// replies are page messages (page_messages.h), so that a refused call
// rejects with the error's text as a plain string, as the page expects.
constexpr const char* kBridgeScript = R"js(
(() => {
  const post = (message) => window.webkit.messageHandlers.ardvale.postMessage(message);
  const handlers = new Map();
  let nextId = 1;
  const call = (name, ...args) =>
    post(JSON.stringify({ id: nextId++, name: String(name), args: JSON.stringify(args) }))
      .then((text) => {
        const reply = JSON.parse(text);
        if (!reply.ok) throw String(reply.error);
        return reply.result === null ? undefined : reply.result;
      });
  const on = (eventName, handler) => {
    if (typeof handler !== 'function') return;
    const name = String(eventName);
    if (!handlers.has(name)) handlers.set(name, []);
    handlers.get(name).push(handler);
  };
  const deliver = (eventName, json) => {
    let value;
    try { value = JSON.parse(json); } catch { return; }
    for (const handler of handlers.get(eventName) || []) {
      try { handler(value); } catch (err) { console.error(err); }
    }
  };
  Object.defineProperty(window, 'ardvale', { value: Object.freeze({ call, on }) });
  Object.defineProperty(window, '__ardvaleDeliver', { value: deliver });
})();
)js";

constexpr const char* kDeliverCall = "window.__ardvaleDeliver(eventName, json);";

}  // namespace

// A reply kept until the call's answer is back on the main loop, with the
// script context its message came in, in which the answer is made. Made,
// answered and released on the main thread only.
class pendingReply {
 public:
  pendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~pendingReply() {
    assert(std::this_thread::get_id() == mainThread_);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  pendingReply(const pendingReply&) = delete;
  pendingReply& operator=(const pendingReply&) = delete;

  void answer(const std::string& text) {
    assert(std::this_thread::get_id() == mainThread_);
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  const std::thread::id mainThread_ = std::this_thread::get_id();
};

pageBridge::pageBridge(std::size_t workers) : workers_(workers) {}

pageBridge::~pageBridge() {
  stop();
}

void pageBridge::attach(WebKitWebView* view) {
  view_ = view;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  g_signal_connect(manager, "script-message-with-reply-received::ardvale", G_CALLBACK(onMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandlerName,
                                                                         nullptr);
  attached_ = true;
}

void pageBridge::detach() {
  attached_ = false;
  view_ = nullptr;
}

gboolean pageBridge::onMessage(WebKitUserContentManager*, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self) {
  auto* bridge = static_cast<pageBridge*>(self);
  std::string text;
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw;
    g_free(raw);
  }
  auto call = parseCall(text);
  auto pending = std::make_shared<pendingReply>(reply, jsc_value_get_context(message));
  if (!call) {
    // Each message has its own reply here: a refusal needs no id.
    pending->answer(replyMessage(0, fail(call.error())));
    return TRUE;
  }
  bridge->runCall(std::move(*call), std::move(pending));
  return TRUE;
}

void pageBridge::runCall(pageCall call, std::shared_ptr<pendingReply> reply) {
  workers_.post([this, call = std::move(call), reply = std::move(reply)]() mutable {
    // The operation table checks the name, the arguments and their size.
    auto text = replyMessage(call.id, core::callPageOperation(*service_, call.name, call.args));
    // The reply is handed over whole: it is answered and released on the
    // main thread only, after the loop has ended too (see main_loop.h).
    onMainLoop([reply = std::move(reply), text = std::move(text)] { reply->answer(text); });
  });
}

void pageBridge::emit(std::string_view event, std::string json) {
  if (!attached_) return;
  onMainLoop([this, event = std::string(event), json = std::move(json)] {
    if (!view_) return;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "eventName", "s", event.c_str());
    g_variant_dict_insert(&args, "json", "s", json.c_str());
    webkit_web_view_call_async_javascript_function(view_, kDeliverCall, -1,
                                                   g_variant_dict_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

void pageBridge::stop() {
  workers_.stop();
}

}  // namespace ardvale::shell
