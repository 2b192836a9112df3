#include "shell/linux_window/bridge.h"

#include "shell/common/page_messages.h"
#include "shell/linux_window/bridge_script.h"  // generated from bridge.js

namespace ardvale::shell {

namespace {

constexpr const char* kHandlerName = "ardvale";

constexpr const char* kReceiveCall = "window.__ardvaleReceive(message);";

}  // namespace

// A page call's reply, kept until the companion answers it, with the script
// context its message came in, in which the answer is made.
class pendingReply {
 public:
  pendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~pendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  pendingReply(const pendingReply&) = delete;
  pendingReply& operator=(const pendingReply&) = delete;

  void answer(const std::string& text) {
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

pageBridge::pageBridge(sender toCompanion) : toCompanion_(std::move(toCompanion)) {}

pageBridge::~pageBridge() = default;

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
}

void pageBridge::detach() {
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
  auto pending = std::make_unique<pendingReply>(reply, jsc_value_get_context(message));
  auto call = parseCall(text);
  if (!call) {
    // Each message has its own reply here: a refusal needs no id, but the
    // page's bridge takes it only with its own bridge id.
    const auto refused = refusedCallOf(text);
    pending->answer(replyMessage(0, refused ? refused->bridge : "", fail(call.error())));
    return TRUE;
  }
  // The page numbers its calls afresh on each load; the companion sees the
  // bridge's numbers, which stay unique for the window's life.
  call->id = ++bridge->lastId_;
  bridge->pending_.emplace(call->id, std::move(pending));
  bridge->toCompanion_(callMessage(*call));
  return TRUE;
}

void pageBridge::answer(std::uint64_t id, const std::string& message) {
  const auto found = pending_.find(id);
  if (found == pending_.end()) return;
  found->second->answer(message);
  pending_.erase(found);
}

void pageBridge::deliver(const std::string& message) {
  if (!view_) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "message", "s", message.c_str());
  webkit_web_view_call_async_javascript_function(view_, kReceiveCall, -1, g_variant_dict_end(&args),
                                                 nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace ardvale::shell
