// The loader's functions and the COM objects behind them, each method doing
// what the WebView2 SDK's documentation says of it, over the test host. The
// table in ../README.md names the host operation behind each.
#include "host_connection.h"
// after windows.h
#include <commctrl.h>
#include <shlwapi.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>
#include <atomic>
#include <cstring>
#include <cwchar>

#include "host_connection.h"
#include "webview2_stubs.h"

namespace webview2_test {
namespace {

// A reference to a COM object, released when it goes.
template <typename T>
class ref {
 public:
  ref() = default;
  // Adds a reference of its own. Code that wraps a fresh `new` object must therefore still release
  // the object's first reference, as onEvent does with its arguments.
  explicit ref(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ref(const ref& other) : ref(other.p_) {}
  ref& operator=(const ref& other) {
    // The copy takes its reference before the old pointer is released at the end of the scope, so
    // assigning a ref to itself does not destroy the object.
    ref copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// IUnknown for an object answering to the IIDs of its interface chain.
template <typename Base>
class object : public Base {
 public:
  // The list names the interfaces of one inheritance chain, without IUnknown, which QueryInterface
  // accepts for every object. Because it is a single chain, the same Base pointer answers each
  // listed IID.
  explicit object(std::initializer_list<IID> iids) : iids_(iids) {}
  virtual ~object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    const bool known = IsEqualIID(riid, IID_IUnknown) ||
                       std::any_of(iids_.begin(), iids_.end(),
                                   [&](const IID& iid) { return IsEqualIID(riid, iid); });
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    this->AddRef();
    *out = static_cast<Base*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is kept in a local because no member may be read after `delete this`.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::vector<IID> iids_;
  // An object is born with one reference, which belongs to the code that made it.
  std::atomic<ULONG> refs_{1};
};

// Hands a new object's one reference to the caller's out parameter.
template <typename T, typename Out>
HRESULT giveOut(T* made, Out** out) {
  // With nowhere to put the object, its only reference is dropped here, which destroys it instead
  // of leaking it.
  if (!out) {
    made->Release();
    return E_POINTER;
  }
  *out = made;
  return S_OK;
}

HRESULT copyText(const std::string& text, LPWSTR* out) {
  // The text is allocated anew for each call, and the caller frees it with CoTaskMemFree.
  if (!out) return E_POINTER;
  *out = taskText(text);
  return *out ? S_OK : E_OUTOFMEMORY;
}

const HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// Whether an object of `host` may be used now: on its own thread (WebView2
// answers RPC_E_WRONG_THREAD elsewhere), not closed, its browser not gone.
HRESULT usable(const hostConnection& host, bool closed) {
  // The thread is tested first, so a call from another thread gets RPC_E_WRONG_THREAD even when
  // the object is closed.
  if (!host.onOwnThread()) return RPC_E_WRONG_THREAD;
  return closed || !host.hasBrowser() ? kClosed : S_OK;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of 3 bytes takes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. "Man"
    // gives 0x4D616E, whose six-bit parts 19, 22, 5 and 46 become "TWFu".
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
  }
  // One byte left gives two characters and two pads: "M" becomes "TQ==". Two bytes left give three
  // and one: "Ma" becomes "TWE=".
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string readStream(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  LARGE_INTEGER start{};
  // The program may hand over a stream whose position is at its end, for instance just after
  // writing it, so reading starts from the beginning.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char chunk[65536];
  for (;;) {
    ULONG got = 0;
    const HRESULT hr = stream->Read(chunk, sizeof chunk, &got);
    // Appended before the result is tested, so bytes that come with a failing or short read are
    // kept. A short read does not end the loop; a read of zero bytes or a failure does.
    bytes.append(chunk, got);
    if (FAILED(hr) || got == 0) break;
  }
  return bytes;
}

// The object raising an event or completion may not be closed or let go from
// inside its handler: the program must post such work to run after the
// handler returns (raisingDepth() tells whether a handler runs).
// Tells the host loudly that the program broke that rule.
void reportTeardownInHandler(hostConnection& host, const char* what) {
  // This only reports. The caller carries on with the teardown afterwards.
  if (raisingDepth() > 0) host.tell({{"op", "violation"}, {"what", std::string(what) + " inside a WebView2 handler"}});
}

// The handlers registered for one event, raised in the order they came.
template <typename Handler>
class handlerList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token) return E_INVALIDARG;
    // Tokens count up from 1 and are not used again, even after clear(), so an old token cannot
    // remove a newer handler.
    token->value = nextToken_++;
    handlers_.emplace_back(token->value, ref<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // A token that matches nothing removes nothing and still gets S_OK.
    std::erase_if(handlers_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <typename... Args>
  void raise(Args... args) {
    const auto copy = handlers_;  // a handler may add or remove handlers
    // While this guard lives, hostConnection::deliver() holds back new messages, so a handler that
    // pumps messages is not entered again. The copy above also holds references: a handler removed
    // during the round is still alive and still gets its turn.
    const raising guard;
    for (const auto& entry : copy) entry.second->Invoke(args...);
  }
  void clear() { handlers_.clear(); }

 private:
  std::vector<std::pair<std::int64_t, ref<Handler>>> handlers_;
  std::int64_t nextToken_ = 1;
};

// What the program answers a resource request with. Text is kept in UTF-8 and converted at each
// call, while the body stays in the program's stream and is read only when answer() builds the
// message for the host.
class webResourceResponse final : public object<stub_ICoreWebView2WebResourceResponse> {
 public:
  webResourceResponse(IStream* content, int status, std::string reason, std::string headers)
      : object({IID_ICoreWebView2WebResourceResponse}),
        content_(content),
        status_(status),
        reason_(std::move(reason)),
        headers_(std::move(headers)) {}
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    if (!content) return E_POINTER;
    *content = content_.get();
    // The caller receives a reference of its own. A response without content gives a null stream
    // and S_OK.
    if (*content) (*content)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override {
    content_ = ref<IStream>(content);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override {
    status_ = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override {
    return copyText(reason_, reason);
  }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override {
    reason_ = narrow(reason);
    return S_OK;
  }

  // The body goes as base64 because it may hold arbitrary bytes, while a JSON string must be valid
  // UTF-8. A null stream gives an empty body.
  json answer(std::int64_t request) const {
    return {{"op", "resourceResponse"}, {"request", request},  {"status", status_},
            {"reason", reason_},        {"headers", headers_}, {"body", base64(readStream(content_.get()))}};
  }

 private:
  ref<IStream> content_;
  int status_;
  std::string reason_;
  std::string headers_;
};

class webResourceRequest final : public object<stub_ICoreWebView2WebResourceRequest> {
 public:
  webResourceRequest(std::string uri, std::string method)
      : object({IID_ICoreWebView2WebResourceRequest}), uri_(std::move(uri)), method_(std::move(method)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return copyText(method_, method); }

 private:
  std::string uri_, method_;
};

// Lives through one raise of the event: handlers read the request and may put a response, then
// onEvent calls answer() to turn the outcome into the host's reply. It owns one reference to the
// request and, once one is put, one to the response.
class webResourceRequestedArgs final
    : public object<stub_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  webResourceRequestedArgs(const json& event)
      : object({IID_ICoreWebView2WebResourceRequestedEventArgs}),
        request_(new webResourceRequest(event.value("uri", ""), event.value("method", "GET"))),
        context_(static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(event.value("context", 0))) {}
  ~webResourceRequestedArgs() override {
    request_->Release();
    if (response_) response_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    if (!request) return E_POINTER;
    request_->AddRef();
    *request = request_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    if (!response) return E_POINTER;
    *response = response_;
    if (response_) response_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    // The new response is referenced before the old one is released, so putting the same object
    // again does not destroy it in between. A null response clears the earlier one.
    if (response) response->AddRef();
    if (response_) response_->Release();
    response_ = response;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    if (!context) return E_POINTER;
    *context = context_;
    return S_OK;
  }
  // Only responses this loader made can be read back for the host.
  json answer(std::int64_t request) const {
    // The cast also gives null when no response was put. The bare answer below then has no status,
    // the same message hostConnection sends when nobody listens.
    if (auto* ours = dynamic_cast<webResourceResponse*>(response_)) return ours->answer(request);
    return {{"op", "resourceResponse"}, {"request", request}};
  }

 private:
  webResourceRequest* request_;
  ICoreWebView2WebResourceResponse* response_ = nullptr;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// Carries the program's decision back: cancel_ starts FALSE, so the navigation goes on unless a
// handler puts TRUE. onEvent reads cancelled() as soon as the handlers have returned, so a later
// put_Cancel changes nothing. With several handlers the last value put counts.
class navigationStartingArgs final : public object<stub_ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit navigationStartingArgs(const json& event)
      : object({IID_ICoreWebView2NavigationStartingEventArgs}),
        uri_(event.value("uri", "")),
        userInitiated_(event.value("userInitiated", false)),
        redirected_(event.value("redirected", false)),
        id_(event.value("navigation", std::uint64_t{0})) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = userInitiated_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = redirected_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    if (!cancel) return E_POINTER;
    *cancel = cancel_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }
  bool cancelled() const { return cancel_; }

 private:
  std::string uri_;
  BOOL userInitiated_, redirected_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

// Works like the navigation arguments: handled_ starts FALSE and is read once, right after the
// handlers have returned.
class newWindowRequestedArgs final : public object<stub_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit newWindowRequestedArgs(const json& event)
      : object({IID_ICoreWebView2NewWindowRequestedEventArgs}),
        uri_(event.value("uri", "")),
        userInitiated_(event.value("userInitiated", false)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return copyText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = userInitiated_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override {
    if (!handled) return E_POINTER;
    *handled = handled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  std::string uri_;
  BOOL userInitiated_;
  BOOL handled_ = FALSE;
};

// json_ holds the message as JSON text, not as a parsed value. If the page posts the string hi,
// json_ is "hi" with its quotes: get_WebMessageAsJson returns it so, and TryGetWebMessageAsString
// returns hi without them.
class webMessageReceivedArgs final : public object<stub_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  explicit webMessageReceivedArgs(const json& event)
      : object({IID_ICoreWebView2WebMessageReceivedEventArgs}),
        source_(event.value("source", "")),
        json_(event.value("json", "null")) {}
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return copyText(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* text) override {
    return copyText(json_, text);
  }
  // As WebView2 documents it: E_INVALIDARG when the message is no string.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (!text) return E_POINTER;
    *text = nullptr;
    // Parsed without exceptions: malformed text yields a discarded value, which is no string and
    // so also ends in E_INVALIDARG. *text is already null by then.
    const json value = json::parse(json_, nullptr, false);
    if (!value.is_string()) return E_INVALIDARG;
    return copyText(value.get<std::string>(), text);
  }

 private:
  std::string source_, json_;
};

class processFailedArgs final : public object<stub_ICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit processFailedArgs(COREWEBVIEW2_PROCESS_FAILED_KIND kind)
      : object({IID_ICoreWebView2ProcessFailedEventArgs}), kind_(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    if (!kind) return E_POINTER;
    *kind = kind_;
    return S_OK;
  }
  COREWEBVIEW2_PROCESS_FAILED_KIND kind() const { return kind_; }

 private:
  COREWEBVIEW2_PROCESS_FAILED_KIND kind_;
};

// What the page's settings were set to, told to the host for the tests.
class settings final : public object<stub_ICoreWebView2Settings3> {
 public:
  explicit settings(std::shared_ptr<hostConnection> host)
      : object({IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2, IID_ICoreWebView2Settings3}),
        host_(std::move(host)) {}
// Each use makes a getter, a setter and the field behind them. The getter answers from the field
// without asking the host. The setter sends the setting's name, spelled as in the macro's
// argument, and does not wait for a reply. A BOOL may be any non-zero number, so it is compared
// with FALSE to send a plain true or false.
#define ARDVALE_TEST_SETTING(Name, initial)                          \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override {       \
    if (!value) return E_POINTER;                                    \
    *value = Name##_;                                                \
    return S_OK;                                                     \
  }                                                                  \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override {        \
    Name##_ = value;                                                 \
    host_->request({{"op", "settings"}, {"name", #Name}, {"value", value != FALSE}}); \
    return S_OK;                                                     \
  }                                                                  \
  BOOL Name##_ = initial;
  // These starting values live only in this object; the host hears of a setting when the program
  // puts it, even if the value stays the same.
  ARDVALE_TEST_SETTING(IsScriptEnabled, TRUE)
  ARDVALE_TEST_SETTING(IsWebMessageEnabled, TRUE)
  ARDVALE_TEST_SETTING(AreDefaultScriptDialogsEnabled, TRUE)
  ARDVALE_TEST_SETTING(IsStatusBarEnabled, TRUE)
  ARDVALE_TEST_SETTING(AreDevToolsEnabled, TRUE)
  ARDVALE_TEST_SETTING(AreDefaultContextMenusEnabled, TRUE)
  ARDVALE_TEST_SETTING(AreHostObjectsAllowed, TRUE)
  ARDVALE_TEST_SETTING(IsZoomControlEnabled, TRUE)
  ARDVALE_TEST_SETTING(IsBuiltInErrorPageEnabled, TRUE)
  ARDVALE_TEST_SETTING(AreBrowserAcceleratorKeysEnabled, TRUE)
#undef ARDVALE_TEST_SETTING

 private:
  std::shared_ptr<hostConnection> host_;
};

class environment;

// The browser process puts what the page copies on the system's clipboard.
void toSystemClipboard(const std::wstring& text) {
  // Opening fails while another window has the clipboard open; the copied text is then dropped and
  // the clipboard keeps what it had.
  if (!OpenClipboard(nullptr)) return;
  EmptyClipboard();
  // CF_UNICODETEXT ends with a null, so L"hi" takes (2 + 1) * 2 = 6 bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    std::memcpy(GlobalLock(memory), text.c_str(), bytes);
    GlobalUnlock(memory);
    // Once SetClipboardData succeeds the system owns the memory, so it is freed here only on
    // failure.
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
  }
  CloseClipboard();
}

// Sends the program's calls to the host as requests and turns the host's events into calls of the
// registered handlers. Methods that send a request return S_OK once it is handed to the
// connection; they do not wait for the host to carry it out.
class webView final : public object<stub_ICoreWebView2> {
 public:
  explicit webView(std::shared_ptr<hostConnection> host)
      : object({IID_ICoreWebView2}), host_(std::move(host)), settings_(new settings(host_)) {
    // The connection keeps a bare `this`, while the view holds the connection by shared_ptr. That
    // avoids a cycle of ownership, but the handler must be cleared before the view goes, which
    // close() and the destructor both do.
    host_->setEventHandler([this](const json& event) { onEvent(event); });
  }
  ~webView() override {
    settings_->Release();
    host_->setEventHandler({});
  }

  // After the controller's Close, the view answers nothing and hears nothing.
  void close() {
    // Clearing the lists releases the program's handlers now, even if it keeps a reference to the
    // view. Otherwise a handler that itself holds the view would keep both alive.
    closed_ = true;
    NavigationStarting_.clear();
    WebResourceRequested_.clear();
    NewWindowRequested_.clear();
    WebMessageReceived_.clear();
    ProcessFailed_.clear();
    host_->setEventHandler({});
  }

  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override {
    // State comes before arguments: a closed view answers kClosed even when `out` is null.
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!out) return E_POINTER;
    settings_->AddRef();
    *out = settings_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return copyText(source_, uri); }
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!uri) return E_INVALIDARG;
    source_ = narrow(uri);
    host_->request({{"op", "navigate"}, {"uri", source_}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reload() override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    host_->request({{"op", "reload"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!script) return E_INVALIDARG;
    // The program may release its handler as soon as this call returns, so the callback holds a
    // reference until the reply. `done` may be null; the script is still added and nobody is told.
    ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler(done);
    host_->request({{"op", "addScript"}, {"script", narrow(script)}}, [handler](const json& reply) {
      if (!handler) return;
      const raising guard;
      if (reply.value("ok", false)) {
        const std::wstring id = widen(reply.value("scriptId", ""));
        handler->Invoke(S_OK, id.c_str());
      } else {
        // A failure reply without a code becomes E_FAIL. If the connection ends first, deliver()
        // supplies a reply with E_ABORT, so the handler still hears an answer.
        handler->Invoke(static_cast<HRESULT>(reply.value("hresult", static_cast<int>(E_FAIL))), nullptr);
      }
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!text) return E_INVALIDARG;
    const std::string message = narrow(text);
    // Parsed only to turn away text that is not JSON. The program's own text is sent on, not a
    // rewritten form of it.
    if (json::parse(message, nullptr, false).is_discarded()) return E_INVALIDARG;
    host_->request({{"op", "postJson"}, {"json", message}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!text) return E_INVALIDARG;
    // The string is made into JSON text first, so hi goes out as "hi" with quotes, and any quotes
    // or backslashes inside are escaped. One host operation thus serves both ways of posting.
    host_->request({{"op", "postJson"}, {"json", json(narrow(text)).dump()}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!uri) return E_INVALIDARG;
    host_->request({{"op", "addResourceFilter"}, {"uri", narrow(uri)}, {"context", static_cast<int>(context)}});
    return S_OK;
  }

// The name is used in several places: NavigationStarting gives add_NavigationStarting and
// remove_NavigationStarting, the interface ICoreWebView2NavigationStartingEventHandler and the
// list NavigationStarting_. The fields below must keep that spelling. Removing has no usable()
// check, so it returns S_OK after the view is closed too.
#define ARDVALE_TEST_EVENT(Name)                                                              \
  HRESULT STDMETHODCALLTYPE add_##Name(ICoreWebView2##Name##EventHandler* handler,            \
                                       EventRegistrationToken* token) override {              \
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;                                                              \
    return Name##_.add(handler, token);                                                       \
  }                                                                                           \
  HRESULT STDMETHODCALLTYPE remove_##Name(EventRegistrationToken token) override {           \
    return Name##_.remove(token);                                                             \
  }
  ARDVALE_TEST_EVENT(NavigationStarting)
  ARDVALE_TEST_EVENT(WebResourceRequested)
  ARDVALE_TEST_EVENT(NewWindowRequested)
  ARDVALE_TEST_EVENT(WebMessageReceived)
  ARDVALE_TEST_EVENT(ProcessFailed)
#undef ARDVALE_TEST_EVENT

 private:
  // Called from hostConnection::deliver() on the connection's thread. Handlers run to their end
  // first, then the host gets its decision, so each answer reflects what they left in the
  // arguments. With no handler registered the arguments keep their defaults and the answer is
  // still sent.
  void onEvent(const json& event) {
    const std::string name = event.value("event", "");
    if (name == "clipboard") {
      toSystemClipboard(widen(event.value("text", "")));
      return;
    }
    if (name == "resourceRequested") {
      const std::int64_t id = event.value("request", std::int64_t{0});
      ref<webResourceRequestedArgs> args(new webResourceRequestedArgs(event));
      args->Release();  // `ref` keeps the one reference
      // The arguments must outlive the raise, because the answer is read from them afterwards;
      // `args` holds them until the end of this branch.
      WebResourceRequested_.raise(static_cast<ICoreWebView2*>(this), args.get());
      host_->tell(args->answer(id));
    } else if (name == "navigationStarting") {
      ref<navigationStartingArgs> args(new navigationStartingArgs(event));
      args->Release();
      NavigationStarting_.raise(static_cast<ICoreWebView2*>(this), args.get());
      host_->tell({{"op", "navigationDecision"},
                   {"navigation", event.value("navigation", 0)},
                   {"cancel", args->cancelled()}});
    } else if (name == "newWindowRequested") {
      ref<newWindowRequestedArgs> args(new newWindowRequestedArgs(event));
      args->Release();
      NewWindowRequested_.raise(static_cast<ICoreWebView2*>(this), args.get());
      host_->tell({{"op", "newWindowDecision"},
                   {"request", event.value("request", 0)},
                   {"handled", args->handled()}});
    } else if (name == "webMessage") {
      ref<webMessageReceivedArgs> args(new webMessageReceivedArgs(event));
      args->Release();
      WebMessageReceived_.raise(static_cast<ICoreWebView2*>(this), args.get());
    } else if (name == "processFailed") {
      ref<processFailedArgs> args(
          new processFailedArgs(static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(event.value("kind", 0))));
      args->Release();
      // Raised before browserExited() is called, so a ProcessFailed handler still finds the view
      // usable. Once the handlers have returned after a browser exit, usable() gives kClosed for
      // the objects of this connection.
      ProcessFailed_.raise(static_cast<ICoreWebView2*>(this), args.get());
      // After the browser process has exited, the web view is closed for good.
      if (args->kind() == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) host_->browserExited();
    }
  }

  // Must stay declared before settings_: the constructor moves its parameter into host_ and then
  // makes the settings from the member.
  std::shared_ptr<hostConnection> host_;
  settings* settings_;
  // The address last given to Navigate. Events from the host, redirects among them, do not change
  // it.
  std::string source_ = "about:blank";
  bool closed_ = false;
  handlerList<ICoreWebView2NavigationStartingEventHandler> NavigationStarting_;
  handlerList<ICoreWebView2WebResourceRequestedEventHandler> WebResourceRequested_;
  handlerList<ICoreWebView2NewWindowRequestedEventHandler> NewWindowRequested_;
  handlerList<ICoreWebView2WebMessageReceivedEventHandler> WebMessageReceived_;
  handlerList<ICoreWebView2ProcessFailedEventHandler> ProcessFailed_;
};

// The web view's own window, a child of the program's, as WebView2 makes
// one: the page has the keyboard's focus while this window has it.
constexpr const wchar_t* kViewWindowClass = L"ArdvaleTestWebViewWindow";

LRESULT CALLBACK viewWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Zero while CreateWindowExW is still running and again once destroyWindow() has cleared it;
  // messages at those times get the default handling.
  auto* host = reinterpret_cast<hostConnection*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (host && (message == WM_SETFOCUS || message == WM_KILLFOCUS)) {
    host->request({{"op", "focus"}, {"focused", message == WM_SETFOCUS}});
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

HWND makeViewWindow(HWND parent, hostConnection* host) {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = viewWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = kViewWindowClass;
    return RegisterClassExW(&windowClass) != 0;
  }();
  if (!registered) return nullptr;
  RECT client{};
  GetClientRect(parent, &client);
  HWND window = CreateWindowExW(0, kViewWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0,
                                client.right, client.bottom, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  // A bare pointer: the controller that owns this window also holds the connection, and it clears
  // the pointer before destroying the window.
  if (window) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
  return window;
}

// Ties together the web view, its child window and the host's controller. It holds one reference
// to the view, and the program may hold others, so the view can outlive it. Calls that change
// something update the local window as well as telling the host, while getters answer from the
// fields.
class controller final : public object<stub_ICoreWebView2Controller2> {
 public:
  controller(std::shared_ptr<hostConnection> host, HWND parent)
      : object({IID_ICoreWebView2Controller, IID_ICoreWebView2Controller2}),
        host_(std::move(host)),
        parent_(parent),
        view_(new webView(host_)),
        window_(makeViewWindow(parent, host_.get())) {
    // The window was just made to fill the parent's client area, so the bounds start out the same.
    // From then on they change only through put_Bounds; a parent that is resized does not move the
    // view by itself.
    GetClientRect(parent_, &bounds_);
  }
  ~controller() override {
    destroyWindow();
    view_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!visible) return E_POINTER;
    *visible = visible_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    visible_ = visible;
    // SW_SHOWNA shows the window without activating it, so becoming visible does not take the
    // focus.
    if (window_) ShowWindow(window_, visible ? SW_SHOWNA : SW_HIDE);
    host_->request({{"op", "setVisible"}, {"visible", visible != FALSE}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!bounds) return E_POINTER;
    *bounds = bounds_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    bounds_ = bounds;
    if (window_) {
      // A RECT holds edges, while MoveWindow wants a size: left 10, top 20, right 110, bottom 70
      // becomes 100 by 50 at (10, 20).
      MoveWindow(window_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, FALSE);
    }
    host_->request({{"op", "setBounds"},
                    {"x", bounds.left},
                    {"y", bounds.top},
                    {"width", bounds.right - bounds.left},
                    {"height", bounds.bottom - bounds.top}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    host_->request({{"op", "moveFocus"}, {"reason", static_cast<int>(reason)}});
    // SetFocus sends WM_SETFOCUS before it returns, and viewWindowProc reports it, so the host
    // sees "moveFocus" first and "focus" after it. If the window already has the focus, only
    // "moveFocus" is sent.
    if (window_) SetFocus(window_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!parent) return E_POINTER;
    *parent = parent_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    host_->tell({{"op", "positionChanged"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Closing again does nothing and sends nothing. The first time, closed_ is set before the
    // window goes, so program code that runs during DestroyWindow already gets kClosed from this
    // controller.
    if (closed_) return S_OK;
    reportTeardownInHandler(*host_, "the controller closed");
    closed_ = true;
    view_->close();
    destroyWindow();
    host_->request({{"op", "closeController"}});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!view) return E_POINTER;
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* colour) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    if (!colour) return E_POINTER;
    *colour = background_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR colour) override {
    if (HRESULT hr = usable(*host_, closed_); FAILED(hr)) return hr;
    background_ = colour;
    host_->request({{"op", "setBackground"}, {"r", colour.R}, {"g", colour.G}, {"b", colour.B}, {"a", colour.A}});
    return S_OK;
  }

 private:
  void destroyWindow() {
    if (!window_) return;
    // Cleared first, so the loss of focus that destroying the window can cause is not reported to
    // the host as a change the user made.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
    window_ = nullptr;
  }

  std::shared_ptr<hostConnection> host_;
  HWND parent_;
  webView* view_;
  RECT bounds_{};
  BOOL visible_ = TRUE;
  COREWEBVIEW2_COLOR background_{255, 255, 255, 255};
  bool closed_ = false;
  HWND window_;
};

// A controller on its way. When its parent window is destroyed first,
// WebView2 completes it with E_ABORT right there, inside DestroyWindow.
struct pendingController {
  ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler;
  bool completed = false;
  void complete(HRESULT result, ICoreWebView2Controller* made) {
    // Either the host's reply or the parent's WM_DESTROY completes the controller. The one that
    // comes first sets the flag, and the other then has no effect, so the program's handler is
    // invoked once.
    if (completed) return;
    completed = true;
    const raising guard;
    handler->Invoke(result, made);
  }
};

// The controllers on their way, by parent window (the window's thread only).
std::map<HWND, std::vector<std::shared_ptr<pendingController>>> pendingByParent;
constexpr UINT_PTR kParentWatch = 0xA4D7;

LRESULT CALLBACK watchParent(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_DESTROY) {
    // The list is taken out and its entry erased before any handler runs, because a handler may
    // ask for another controller and so change the map.
    auto pending = std::move(pendingByParent[window]);
    pendingByParent.erase(window);
    for (const auto& controller : pending) controller->complete(E_ABORT, nullptr);
  } else if (message == WM_NCDESTROY) {
    // WM_NCDESTROY is the last message a window gets, and a subclass must be gone by then. The
    // message is still passed on below to the window's own procedure.
    RemoveWindowSubclass(window, watchParent, kParentWatch);
  }
  return DefSubclassProc(window, message, wparam, lparam);
}

void watchForParentDestroyed(HWND parent, const std::shared_ptr<pendingController>& pending) {
  auto& list = pendingByParent[parent];
  // One subclass per parent serves all its waiting controllers: the first in the list installs it,
  // and stopWatching() removes it with the last. If two controllers are requested for one window,
  // the first reply leaves it in place for the second.
  if (list.empty()) SetWindowSubclass(parent, watchParent, kParentWatch, 0);
  list.push_back(pending);
}

void stopWatching(HWND parent, const std::shared_ptr<pendingController>& pending) {
  const auto found = pendingByParent.find(parent);
  // No entry means that nothing waits on this window any more, for example because watchParent has
  // already aborted its controllers.
  if (found == pendingByParent.end()) return;
  std::erase(found->second, pending);
  if (found->second.empty()) {
    pendingByParent.erase(found);
    RemoveWindowSubclass(parent, watchParent, kParentWatch);
  }
}

// Makes controllers and responses for the program. It shares the connection with the controllers
// it makes, so they keep working after the environment itself has been released.
class environment final : public object<stub_ICoreWebView2Environment> {
 public:
  environment(std::shared_ptr<hostConnection> host, std::string version)
      : object({IID_ICoreWebView2Environment}), host_(std::move(host)), version_(std::move(version)) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    if (!parent || !IsWindow(parent) || !done) return E_INVALIDARG;
    auto pending = std::make_shared<pendingController>();
    pending->handler = ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(done);
    // Watched before the request is sent, so a parent destroyed at any time before the reply
    // completes the controller with E_ABORT.
    watchForParentDestroyed(parent, pending);
    RECT client{};
    GetClientRect(parent, &client);
    // The callback captures this copy and not `this`, since the program may release the
    // environment before the reply comes.
    auto host = host_;
    host_->request({{"op", "createController"}, {"width", client.right}, {"height", client.bottom}},
                   [host, parent, pending](const json& reply) {
                     if (pending->completed) return;  // aborted as its window went
                     stopWatching(parent, pending);
                     if (!IsWindow(parent)) {
                       pending->complete(E_ABORT, nullptr);
                       return;
                     }
                     if (!reply.value("ok", false)) {
                       pending->complete(static_cast<HRESULT>(reply.value("hresult", static_cast<int>(E_FAIL))),
                                         nullptr);
                       return;
                     }
                     // Making the controller also makes its view and child window. After the
                     // Release below, `made` holds the only reference, so the program's handler
                     // must add one to keep the controller; otherwise it is destroyed when this
                     // callback returns.
                     ref<controller> made(new controller(host, parent));
                     made->Release();
                     pending->complete(S_OK, made.get());
                   });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                                      LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    // narrow() turns a null reason or null headers into empty text, and giveOut() destroys the
    // response again when `out` is null.
    return giveOut(new webResourceResponse(content, status, narrow(reason), narrow(headers)), out);
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    return copyText(version_, version);
  }

 private:
  std::shared_ptr<hostConnection> host_;
  std::string version_;
};

HRESULT browserVersion(LPWSTR* version) {
  if (!version) return E_POINTER;
  *version = nullptr;
  // The version functions return their result directly and cannot wait for a message loop, so they
  // use the blocking exchange and not a hostConnection.
  const auto reply = askHost({{"op", "version"}});
  // An unset address, an unreachable host and a refusal all look the same to the program: the
  // error WebView2 gives when no runtime is installed.
  if (!reply || !reply->value("ok", false)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return copyText(reply->value("version", ""), version);
}

}  // namespace
}  // namespace webview2_test

using namespace webview2_test;

extern "C" {

HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  return browserVersion(version);
}

HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionStringWithOptions(
    PCWSTR, ICoreWebView2EnvironmentOptions*, LPWSTR* version) {
  return browserVersion(version);
}

// Opens a new connection for each environment, tied to the calling thread. S_OK means only that
// the request was handed over; the outcome reaches `done` later, from that thread's message loop.
// Early failures are returned at once, and `done` is then not invoked.
HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  if (!done) return E_POINTER;
  auto host = hostConnection::open();
  if (!host) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::string arguments;
  if (options) {
    LPWSTR given = nullptr;
    if (SUCCEEDED(options->get_AdditionalBrowserArguments(&given)) && given) {
      // The options object allocates this text and the caller must free it, so it is copied before
      // CoTaskMemFree.
      arguments = narrow(given);
      CoTaskMemFree(given);
    }
  }
  // Read as the environment is made, as WebView2 reads it.
  wchar_t background[32] = {};
  // On success this is the length without the null, so up to 31 characters fit. For 32 characters
  // it returns the size needed, 33, and the value is then sent as empty, as if it were unset.
  const DWORD backgroundLength = GetEnvironmentVariableW(L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR", background, 32);
  ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(done);
  host->request({{"op", "createEnvironment"},
                 {"userDataFolder", userDataFolder ? narrow(userDataFolder) : ""},
                 {"additionalArguments", arguments},
                 {"defaultBackground", backgroundLength > 0 && backgroundLength < 32 ? narrow(background) : ""}},
                // Until its reply makes the environment, the request holds the
                // connection.
                [host, handler](const json& reply) {
                  const raising guard;
                  if (!reply.value("ok", false)) {
                    handler->Invoke(static_cast<HRESULT>(reply.value("hresult", static_cast<int>(E_FAIL))),
                                    nullptr);
                    return;
                  }
                  // From here the environment holds the connection. If the program's handler keeps
                  // no reference, the environment goes when this callback returns and takes its
                  // share of the connection with it.
                  ref<environment> made(new environment(host, reply.value("version", "")));
                  made->Release();
                  handler->Invoke(S_OK, made.get());
                });
  return S_OK;
}

HRESULT WINAPI CreateCoreWebView2Environment(
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
  return CreateCoreWebView2EnvironmentWithOptions(nullptr, nullptr, nullptr, done);
}

// Compares dot-separated parts as numbers from left to right, and the first difference decides.
// "1.10" against "1.9" gives 1, because 10 is greater than 9, although as text it would sort
// first.
HRESULT WINAPI CompareBrowserVersions(PCWSTR a, PCWSTR b, int* result) {
  if (!a || !b || !result) return E_INVALIDARG;
  const wchar_t *p = a, *q = b;
  while (*p || *q) {
    // wcstol moves `p` past the digits it reads. At the end of a string it reads 0 and stays
    // there, so missing parts count as zero: "1.2" and "1.2.0" compare as equal.
    const long x = std::wcstol(p, const_cast<wchar_t**>(&p), 10);
    const long y = std::wcstol(q, const_cast<wchar_t**>(&q), 10);
    if (x != y) {
      *result = x < y ? -1 : 1;
      return S_OK;
    }
    if (*p == L'.') ++p;
    if (*q == L'.') ++q;
    if (!*p && !*q) break;
  }
  *result = 0;
  return S_OK;
}

}  // extern "C"
