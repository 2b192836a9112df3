#include "shell/windows/window_win.h"

#include <WebView2.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/windows_helpers_win.h"
#include "shell/windows/embedded_page.h"
#include "shell/common/log.h"
#include "shell/common/page_colours.h"
#include "shell/common/page_files.h"
#include "shell/common/page_messages.h"
#include "shell/common/window_placement.h"
#include "shell/windows/bridge_script.h"  // generated from bridge_win.js

namespace ardvale::shell {

const char* const kMissingRuntimeText =
    "Ardvale Companion needs the Microsoft Edge WebView2 Runtime, which is not installed on "
    "this computer. Download it from "
    "https://developer.microsoft.com/microsoft-edge/webview2/ (the Evergreen Runtime), install "
    "it, then start Ardvale Companion again.";

UINT showRequestMessage() {
  static const UINT message = RegisterWindowMessageW(L"ArdvaleCompanionShow");
  return message;
}

UINT quitRequestMessage() {
  static const UINT message = RegisterWindowMessageW(L"ArdvaleCompanionQuit");
  return message;
}

namespace {

using platform::win::narrow;
using platform::win::widen;

// The page's own origin: a name of the reserved .example domain, which never
// reaches the network because every request to it is answered from memory.
constexpr std::string_view kOrigin = "https://companion.ardvale.example";
constexpr const wchar_t* kOriginFilter = L"https://companion.ardvale.example/*";
constexpr const wchar_t* kStartURL = L"https://companion.ardvale.example/index.html";

constexpr const wchar_t* kTitle = L"Ardvale Companion";
constexpr int kInitialWidth = 1180, kInitialHeight = 760;  // logical pixels
constexpr int kMinimumWidth = 920, kMinimumHeight = 620;
constexpr UINT kRunJobs = WM_APP + 1;
// The web view's start: a creation that fails is tried again after a pause
// that doubles each time, a few times, and one that never completes counts as
// failed after a while.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT_PTR kStartTimeoutTimer = 2;
constexpr int kStartTries = 5;
constexpr UINT kFirstRetryMs = 500;
constexpr UINT kStartTimeoutMs = 15000;
// The colour the web view draws before the page does; WebView2 reads it from
// the environment when the environment is made (set by API only, a new web
// view still shows white first).
constexpr const wchar_t* kBackgroundVariable = L"WEBVIEW2_DEFAULT_BACKGROUND_COLOR";

// Whether Windows has its apps dark, which the theme "system" follows (and so
// does the page's prefers-color-scheme in WebView2); light when unset, as in
// Windows itself.
bool appsPreferDark() {
  DWORD light = 1, size = sizeof light;
  if (RegGetValueW(HKEY_CURRENT_USER,
                   L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                   L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS) {
    return false;
  }
  return light == 0;
}

// The page's own background in the user's theme, for what shows before and
// around the page.
COLORREF themeBackground(const std::string& theme) {
  const pageColour colour =
      pageBackgroundColour(theme == "dark" || (theme != "light" && appsPreferDark()));
  return RGB(colour.red, colour.green, colour.blue);
}

std::wstring argbText(COLORREF colour) {
  wchar_t text[9];
  swprintf(text, 9, L"FF%02X%02X%02X", GetRValue(colour), GetGValue(colour), GetBValue(colour));
  return text;
}

// Sets the document's theme as soon as its root element exists, before the
// page could paint in the one its HTML names and before the program's state
// reaches it.
std::string documentThemeScript(const std::string& theme) {
  const std::string known = theme == "light" || theme == "dark" ? theme : "system";
  return "new MutationObserver(function (_, observer) {\n"
         "  if (!document.documentElement) return;\n"
         "  document.documentElement.dataset.theme = '" + known + "';\n"
         "  observer.disconnect();\n"
         "}).observe(document, { childList: true });\n";
}


// A COM reference released when it goes.
template <typename T>
class comPtr {
 public:
  comPtr() = default;
  comPtr(const comPtr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  comPtr& operator=(const comPtr& other) {
    comPtr copy(other);
    std::swap(p_, copy.p_);
    return *this;
  }
  ~comPtr() { reset(); }
  // Takes a reference the caller already counted.
  static comPtr attach(T* p) {
    comPtr ptr;
    ptr.p_ = p;
    return ptr;
  }
  // Keeps a reference of its own to `p`.
  static comPtr share(T* p) {
    if (p) p->AddRef();
    return attach(p);
  }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T** put() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  template <typename U>
  comPtr<U> query(REFIID iid) const {
    comPtr<U> other;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* p_ = nullptr;
};

// A WebView2 handler interface implemented by a function.
template <typename Interface, typename... Args>
class handler final : public Interface {
 public:
  handler(REFIID iid, std::function<HRESULT(Args...)> fn) : iid_(iid), fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = InterlockedDecrement(&refs_);
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  ~handler() = default;
  IID iid_;
  std::function<HRESULT(Args...)> fn_;
  LONG refs_ = 1;
};

// A handler object with its one reference, to hand to WebView2.
template <typename Interface, typename... Args, typename F>
comPtr<Interface> makeHandler(REFIID iid, F fn) {
  return comPtr<Interface>::attach(
      new handler<Interface, Args...>(iid, std::function<HRESULT(Args...)>(std::move(fn))));
}

// Text WebView2 allocated, as UTF-8.
std::string takeText(LPWSTR text) {
  if (!text) return {};
  std::string result = narrow(text);
  CoTaskMemFree(text);
  return result;
}

std::string hresultText(HRESULT hr) {
  return platform::win::systemMessage(static_cast<DWORD>(hr));
}

// An elevated program's web view runs its browser as the signed-in user,
// which may not use the elevated account's folders: it often cannot start.
bool runsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
      elevation.TokenIsElevated;
  CloseHandle(token);
  return elevated;
}

int scaled(int logical, UINT dpi) {
  return MulDiv(logical, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI);
}

// The first window opens on the monitor under the cursor (where the user
// just started it), within the part the taskbar leaves free.
screenRect initialPlacement() {
  const UINT dpi = GetDpiForSystem();
  POINT cursor{};
  GetCursorPos(&cursor);
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  screenRect area{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  if (GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor)) {
    const RECT& work = monitor.rcWork;
    area = {work.left, work.top, work.right - work.left, work.bottom - work.top};
  }
  return placeInWorkArea(area, scaled(kInitialWidth, dpi), scaled(kInitialHeight, dpi),
                         scaled(kMinimumWidth, dpi), scaled(kMinimumHeight, dpi));
}

}  // namespace

struct appWindow::parts {
  explicit parts(windowCallbacks cb) : callbacks(std::move(cb)) {}

  windowCallbacks callbacks;
  // Window thread only: the user's theme and its background colour.
  std::string theme;
  COLORREF background = themeBackground("dark");
  HWND window = nullptr;  // written once, under jobsMu, as the window is created
  std::mutex jobsMu;
  std::deque<std::function<void()>> jobs;
  bool ended = false;  // guarded by jobsMu

  // Window thread only.
  comPtr<ICoreWebView2Environment> environment;
  comPtr<ICoreWebView2Controller> controller;
  comPtr<ICoreWebView2> view;
  // Counts the web views started and dropped: a completion handler of one
  // that was dropped meanwhile finds its number out of date.
  std::uint64_t webViewGeneration = 0;
  bool webViewStarting = false;
  bool retryPending = false;  // a failed start waits for its retry timer
  int startFailures = 0;      // since the web view last started
  bool elevated = false;
  // Counts the documents the view has shown, so that a reply to a call of an
  // earlier document is not posted. A call that document sent just before
  // the next one started still counts as the next one's: its reply is
  // posted, and the page's bridge drops it for its bridge id.
  std::uint64_t pageGeneration = 0;
  // When the page's process last ended, to tell a crash loop from a one-off.
  std::optional<std::chrono::steady_clock::time_point> pageProcessEndedAt;
  bool destroyed = false;      // the window is gone; nothing more is shown
  bool sessionEnding = false;  // Windows is signing out or shutting down
  bool shutDown = false;
  Error failure;

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  void post(std::function<void()> job);
  void runJobs();
  void abandon(Error err);
  HRESULT startWebView();
  void applyTheme(const std::string& chosen);
  void paintViewBackground();
  void createController(std::uint64_t generation);
  void webViewFailed(HRESULT hr);
  void failLater(std::uint64_t generation, HRESULT hr);
  void retryWebView();
  void ensureWebView();
  void dropWebView();
  void retireWebView(const std::string& why);
  HRESULT onController(std::uint64_t generation, HRESULT result, ICoreWebView2Controller* created);
  void setUpView();
  void focusPage();
  void runShutdown();
  void onProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void servePageFile(ICoreWebView2WebResourceRequestedEventArgs* args);
  void onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args);
  void fitView();
  Result<std::string> showSaveDialog(const saveDialog& dialog);
};

appWindow::appWindow(windowCallbacks callbacks)
    : parts_(std::make_unique<parts>(std::move(callbacks))) {}

appWindow::~appWindow() = default;

Error appWindow::run() {
  parts& p = *parts_;
  // The manifest asks for per-monitor awareness too; this covers a program
  // file started without it.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    p.abandon(Error::New("the window's thread cannot use COM"));
    return p.failure;
  }
  p.theme = p.callbacks.theme ? p.callbacks.theme() : "system";
  p.background = themeBackground(p.theme);
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &parts::windowProc;
  windowClass.hInstance = module;
  windowClass.hIcon = LoadIconW(module, MAKEINTRESOURCEW(1));
  if (!windowClass.hIcon) {
    windowClass.hIcon =
        LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // the standard application icon
  }
  windowClass.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  // Painted before the page draws, so that the window never flashes white.
  windowClass.hbrBackground = CreateSolidBrush(p.background);
  windowClass.lpszClassName = kWindowClass;
  if (!RegisterClassExW(&windowClass)) {
    const DWORD code = GetLastError();
    DeleteObject(windowClass.hbrBackground);
    CoUninitialize();
    p.abandon(Error::New("register the window class: " + platform::win::systemMessage(code)));
    return p.failure;
  }
  const screenRect placed = initialPlacement();
  // The window procedure stores the window in `p` as it is created.
  if (!CreateWindowExW(0, kWindowClass, kTitle, WS_OVERLAPPEDWINDOW, placed.left, placed.top,
                       placed.width, placed.height, nullptr, nullptr, module, &p)) {
    const DWORD code = GetLastError();
    {
      std::lock_guard lock(p.jobsMu);
      p.window = nullptr;  // a window destroyed as it was made
    }
    UnregisterClassW(kWindowClass, module);
    DeleteObject(windowClass.hbrBackground);
    CoUninitialize();
    p.abandon(Error::New("create the window: " + platform::win::systemMessage(code)));
    return p.failure;
  }
  // A second launch runs without elevation even when this one was started
  // elevated; Windows drops its message unless this window lets it through.
  ChangeWindowMessageFilterEx(p.window, showRequestMessage(), MSGFLT_ALLOW, nullptr);
  ShowWindow(p.window, SW_SHOWNORMAL);
  UpdateWindow(p.window);

  p.elevated = runsElevated();
  if (p.elevated) logLine("started as administrator; the window's web view may not start");
  if (HRESULT hr = p.startWebView(); FAILED(hr)) p.webViewFailed(hr);
  if (p.callbacks.started && !p.failure) p.callbacks.started();

  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  p.runShutdown();
  p.view.reset();
  p.controller.reset();
  p.environment.reset();
  UnregisterClassW(kWindowClass, module);
  DeleteObject(windowClass.hbrBackground);
  CoUninitialize();
  return p.failure;
}

// Logs, tells the user, and ends the window: the program cannot go on. The
// box belongs to the window, which answers other launches meanwhile. While
// Windows ends the session there is no one to tell.
void appWindow::parts::abandon(Error err) {
  if (failure || destroyed) return;
  failure = std::move(err);
  logLine("ardvale-companion: " + failure.message());
  if (sessionEnding) return;
  MessageBoxW(window, widen(failure.message()).c_str(), kTitle, MB_OK | MB_ICONERROR);
  if (!destroyed) DestroyWindow(window);
}

// The service ends once, in order, whether the window ends or Windows ends
// the session first.
void appWindow::parts::runShutdown() {
  if (shutDown) return;
  shutDown = true;
  {
    std::lock_guard lock(jobsMu);
    ended = true;
    jobs.clear();
  }
  if (callbacks.shutdown) callbacks.shutdown();
}

// Starts a web view: a new environment, or only a new controller when the
// environment of a failed try is kept. Completes in its handlers.
HRESULT appWindow::parts::startWebView() {
  LPWSTR version = nullptr;
  HRESULT hr = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  if (FAILED(hr) || !version) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  CoTaskMemFree(version);

  // The web view's own files go under the user's local application data,
  // never beside the program, which may be read-only.
  auto local = platform::win::localAppDataDir();
  if (!local) return E_FAIL;
  const std::wstring dataFolder = (*local / L"ardvale" / L"WebView2").native();

  const std::uint64_t generation = ++webViewGeneration;
  webViewStarting = true;
  SetTimer(window, kStartTimeoutTimer, kStartTimeoutMs, nullptr);
  if (environment) {
    createController(generation);
    return S_OK;
  }
  SetEnvironmentVariableW(kBackgroundVariable, argbText(background).c_str());
  auto created = makeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>(
      IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
      [this, generation](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
        // Dropped meanwhile (hidden, or the window closed while starting).
        if (generation != webViewGeneration || destroyed) return S_OK;
        if (FAILED(result) || !env) {
          failLater(generation, FAILED(result) ? result : E_POINTER);
          return S_OK;
        }
        environment = comPtr<ICoreWebView2Environment>::share(env);
        createController(generation);
        return S_OK;
      });
  hr = CreateCoreWebView2EnvironmentWithOptions(nullptr, dataFolder.c_str(), nullptr,
                                                created.get());
  if (FAILED(hr)) {
    KillTimer(window, kStartTimeoutTimer);
    webViewStarting = false;
  }
  return hr;
}

void appWindow::parts::createController(std::uint64_t generation) {
  auto controllerCreated =
      makeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                  ICoreWebView2Controller*>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
          [this, generation](HRESULT r, ICoreWebView2Controller* c) {
            return onController(generation, r, c);
          });
  const HRESULT hr = environment->CreateCoreWebView2Controller(window, controllerCreated.get());
  if (FAILED(hr)) failLater(generation, hr);
}

// A failure met inside one of WebView2's handlers is dealt with once the
// handler has returned: what it does may close the object raising it.
void appWindow::parts::failLater(std::uint64_t generation, HRESULT hr) {
  post([this, generation, hr] {
    if (generation == webViewGeneration) webViewFailed(hr);
  });
}

// The web view did not start. Tried again a few times, a controller of the
// same environment first, then a new environment; after that the window
// closes while the program captures and delivers on, and showing it again
// starts afresh. Only a missing runtime ends the program, with its own
// message.
void appWindow::parts::webViewFailed(HRESULT hr) {
  if (destroyed || sessionEnding) return;
  KillTimer(window, kStartTimeoutTimer);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
    abandon(Error::New(kMissingRuntimeText));
    return;
  }
  const bool firstControllerFailure = environment && startFailures == 0 &&
                                      hr != HRESULT_FROM_WIN32(ERROR_INVALID_STATE) &&
                                      hr != HRESULT_FROM_WIN32(ERROR_TIMEOUT);
  ++startFailures;
  const auto keptEnvironment = environment;
  dropWebView();
  const std::string why = hresultText(hr);
  if (startFailures >= kStartTries) {
    startFailures = 0;
    logLine("the window could not open: its web view failed to start " +
            std::to_string(kStartTries) + " times (last: " + why +
            "); capture and delivery go on, and showing the window tries again");
    ShowWindow(window, SW_HIDE);
    if (callbacks.windowFailed) {
      callbacks.windowFailed(
          elevated ? "The window could not open: start Ardvale Companion without \"Run as "
                     "administrator\" (capturing does not need it)."
                   : "The window could not open. Click the icon to try again.");
    }
    return;
  }
  // A controller that failed is tried once more in the same environment;
  // after that, and when the environment itself is no longer usable, a new
  // environment is made.
  if (firstControllerFailure) environment = keptEnvironment;
  const UINT pause = kFirstRetryMs << (startFailures - 1);
  logLine("the web view could not start (" + why + "); trying again in " +
          std::to_string(pause) + " ms");
  retryPending = true;
  SetTimer(window, kRetryTimer, pause, nullptr);
}

void appWindow::parts::retryWebView() {
  KillTimer(window, kRetryTimer);
  if (!retryPending) return;
  retryPending = false;
  if (destroyed || controller || webViewStarting || !IsWindowVisible(window)) return;
  if (HRESULT hr = startWebView(); FAILED(hr)) webViewFailed(hr);
}

// A web view for a window that is shown and has none.
void appWindow::parts::ensureWebView() {
  if (destroyed || controller || webViewStarting || retryPending) return;
  if (HRESULT hr = startWebView(); FAILED(hr)) webViewFailed(hr);
}

// Closes the web view and lets go of its environment, so that no browser
// process is left while the window is hidden.
void appWindow::parts::dropWebView() {
  ++webViewGeneration;
  ++pageGeneration;
  webViewStarting = false;
  KillTimer(window, kStartTimeoutTimer);
  if (controller) controller->Close();
  view.reset();
  controller.reset();
  environment.reset();
}

// The web view could not be kept: the window goes away while the program
// captures and delivers on, until it is shown again (the icon, or another
// launch), with a new web view.
void appWindow::parts::retireWebView(const std::string& why) {
  logLine(why + "; the window is closed until it is shown again");
  retryPending = false;
  startFailures = 0;
  dropWebView();
  pageProcessEndedAt.reset();
  ShowWindow(window, SW_HIDE);
}

HRESULT appWindow::parts::onController(std::uint64_t generation, HRESULT result,
                                       ICoreWebView2Controller* created) {
  if (generation != webViewGeneration || destroyed) {
    // Hidden meanwhile: a controller that came anyway is closed, once this
    // handler has returned.
    if (created) {
      post([late = comPtr<ICoreWebView2Controller>::share(created)] { late->Close(); });
    }
    return S_OK;
  }
  if (FAILED(result) || !created) {
    failLater(generation, FAILED(result) ? result : E_POINTER);
    return S_OK;
  }
  controller = comPtr<ICoreWebView2Controller>::share(created);
  if (FAILED(controller->get_CoreWebView2(view.put())) || !view) {
    failLater(generation, E_NOINTERFACE);
    return S_OK;
  }
  setUpView();
  return S_OK;
}

// What the web view shows where the page has not drawn: the theme's colour.
void appWindow::parts::paintViewBackground() {
  if (!controller) return;
  if (auto colours = controller.query<ICoreWebView2Controller2>(IID_ICoreWebView2Controller2)) {
    colours->put_DefaultBackgroundColor(
        COREWEBVIEW2_COLOR{255, GetRValue(background), GetGValue(background), GetBValue(background)});
  }
}

void appWindow::parts::setUpView() {
  paintViewBackground();
  comPtr<ICoreWebView2Settings> settings;
  if (SUCCEEDED(view->get_Settings(settings.put())) && settings) {
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    if (auto keys = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
    }
  }
  EventRegistrationToken token{};
  view->AddWebResourceRequestedFilter(kOriginFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  view->add_WebResourceRequested(
      makeHandler<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebResourceRequestedEventArgs*>(
          IID_ICoreWebView2WebResourceRequestedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            servePageFile(args);
            return S_OK;
          })
          .get(),
      &token);
  // Only the page's own files load in the view; links leave through the
  // program's OpenExternal, and no other window ever opens.
  view->add_NavigationStarting(
      makeHandler<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                  ICoreWebView2NavigationStartingEventArgs*>(
          IID_ICoreWebView2NavigationStartingEventHandler,
          [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
            LPWSTR uri = nullptr;
            args->get_Uri(&uri);
            if (!pagePathOf(takeText(uri), kOrigin)) {
              args->put_Cancel(TRUE);
            } else {
              ++pageGeneration;  // a new document
            }
            return S_OK;
          })
          .get(),
      &token);
  view->add_NewWindowRequested(
      makeHandler<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                  ICoreWebView2NewWindowRequestedEventArgs*>(
          IID_ICoreWebView2NewWindowRequestedEventHandler,
          [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);  // handled without a window: none opens
            return S_OK;
          })
          .get(),
      &token);
  view->add_WebMessageReceived(
      makeHandler<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                  ICoreWebView2WebMessageReceivedEventArgs*>(
          IID_ICoreWebView2WebMessageReceivedEventHandler,
          [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            onWebMessage(args);
            return S_OK;
          })
          .get(),
      &token);
  view->add_ProcessFailed(makeHandler<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*,
                                      ICoreWebView2ProcessFailedEventArgs*>(
                              IID_ICoreWebView2ProcessFailedEventHandler,
                              [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) {
                                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                                args->get_ProcessFailedKind(&kind);
                                onProcessFailed(kind);
                                return S_OK;
                              })
                              .get(),
                          &token);
  fitView();
  controller->put_IsVisible(IsIconic(window) ? FALSE : TRUE);
  if (GetForegroundWindow() == window) focusPage();
  // The bridge is there for a document only once WebView2 says it was
  // added: the page is opened from there.
  const std::uint64_t generation = webViewGeneration;
  view->AddScriptToExecuteOnDocumentCreated(
      widen(documentThemeScript(theme) + kBridgeScript).c_str(),
      makeHandler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT,
                  LPCWSTR>(IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                           [this, generation](HRESULT result, LPCWSTR) {
                             if (generation != webViewGeneration || destroyed) return S_OK;
                             if (FAILED(result)) {
                               failLater(generation, result);
                               return S_OK;
                             }
                             webViewStarting = false;
                             KillTimer(window, kStartTimeoutTimer);
                             startFailures = 0;
                             view->Navigate(kStartURL);
                             if (callbacks.windowReady) callbacks.windowReady();
                             return S_OK;
                           })
          .get());
}

// Keys go to the page without a click: at start, when the window is
// activated (Alt+Tab, the icon, another launch).
void appWindow::parts::focusPage() {
  if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// A page process that dies is replaced once; dying again soon after, or the
// browser process ending, closes the window until it is shown again, while
// the program runs on. A busy page is waited for: WebView2 reports it
// unresponsive again for as long as it stays so.
void appWindow::parts::onProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  if (sessionEnding) return;  // Windows ends every process of the session
  switch (kind) {
    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
      // Closed once WebView2's handler has returned.
      post([this] { retireWebView("the web view's browser process ended"); });
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
      logLine("the page is not responding; waiting for it");
      return;
    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
      break;
    default:
      return;  // a helper process of the browser's: it replaces those itself
  }
  const auto now = std::chrono::steady_clock::now();
  if (pageProcessEndedAt && now - *pageProcessEndedAt < std::chrono::minutes(1)) {
    post([this] { retireWebView("the page's process ended twice within a minute"); });
    return;
  }
  pageProcessEndedAt = now;
  logLine("the page's process ended; loading the page again");
  ++pageGeneration;
  view->Reload();
}

void appWindow::parts::servePageFile(ICoreWebView2WebResourceRequestedEventArgs* args) {
  comPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.put())) || !request) return;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  const std::optional<std::string> path = pagePathOf(takeText(uri), kOrigin);
  const embeddedFile* file = path ? findEmbeddedFile(embeddedPageFiles(), *path) : nullptr;

  comPtr<ICoreWebView2WebResourceResponse> response;
  if (!file) {
    environment->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"Content-Type: text/plain",
                                           response.put());
  } else {
    std::string headers = "Content-Type: " + std::string(contentTypeOf(file->path)) +
                          "\r\nX-Content-Type-Options: nosniff";
    if (file->path == "index.html") {
      const std::string_view html(reinterpret_cast<const char*>(file->bytes.data()),
                                  file->bytes.size());
      if (const std::string policy = contentSecurityPolicyOf(html); !policy.empty()) {
        headers += "\r\nContent-Security-Policy: " + policy;
      }
    }
    auto stream = comPtr<IStream>::attach(
        SHCreateMemStream(file->bytes.data(), static_cast<UINT>(file->bytes.size())));
    environment->CreateWebResourceResponse(stream.get(), 200, L"OK", widen(headers).c_str(),
                                           response.put());
  }
  if (response) args->put_Response(response.get());
}

void appWindow::parts::onWebMessage(ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Only the page's own documents may call the program.
  LPWSTR source = nullptr;
  args->get_Source(&source);
  if (!pagePathOf(takeText(source), kOrigin)) return;
  LPWSTR text = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&text)) || !text) return;
  const std::string message = takeText(text);
  auto call = parseCall(message);
  if (!call) {
    // A refused call whose id can be read is answered, so that its caller
    // does not wait for ever; without an id there is no one to answer.
    if (const auto refused = refusedCallOf(message)) {
      view->PostWebMessageAsJson(
          widen(replyMessage(refused->id, refused->bridge, fail(call.error()))).c_str());
    }
    return;
  }
  const std::uint64_t id = call->id;
  const std::uint64_t generation = pageGeneration;
  callbacks.call(
      std::move(call->name), std::move(call->args),
      [this, id, bridge = std::move(call->bridge), generation](Result<std::string> result) {
        post([this, generation, reply = replyMessage(id, bridge, result)] {
          if (view && generation == pageGeneration) {
            view->PostWebMessageAsJson(widen(reply).c_str());
          }
        });
      });
}

void appWindow::parts::fitView() {
  if (!controller) return;
  RECT bounds{};
  GetClientRect(window, &bounds);
  controller->put_Bounds(bounds);
}

void appWindow::parts::post(std::function<void()> job) {
  std::lock_guard lock(jobsMu);
  if (ended || !window) return;
  jobs.push_back(std::move(job));
  PostMessageW(window, kRunJobs, 0, 0);
}

void appWindow::parts::runJobs() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(jobsMu);
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    job();
  }
}

LRESULT CALLBACK appWindow::parts::windowProc(HWND hwnd, UINT message, WPARAM wparam,
                                              LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<parts*>(create->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    std::lock_guard lock(self->jobsMu);  // other threads post to it from now on
    self->window = hwnd;
  }
  auto* self = reinterpret_cast<parts*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, message, wparam, lparam);
  return self->handle(message, wparam, lparam);
}

LRESULT appWindow::parts::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == showRequestMessage() && message != 0) {
    logLine("another launch asked to show the window");
    if (callbacks.showRequested) callbacks.showRequested();
    return 0;
  }
  if (message == quitRequestMessage() && message != 0) {
    logLine("the installer asked the program to end");
    if (callbacks.quitRequested) {
      callbacks.quitRequested();
    } else {
      DestroyWindow(window);
    }
    return 0;
  }
  switch (message) {
    case kRunJobs:
      runJobs();
      return 0;
    case WM_TIMER:
      if (wparam == kRetryTimer) {
        retryWebView();
      } else if (wparam == kStartTimeoutTimer && webViewStarting) {
        logLine("the web view did not start within " + std::to_string(kStartTimeoutMs / 1000) +
                " s");
        environment.reset();  // a new one for the next try
        webViewFailed(HRESULT_FROM_WIN32(ERROR_TIMEOUT));
      } else {
        KillTimer(window, wparam);
      }
      return 0;
    case WM_SIZE:
      // Minimised, the page is hidden and its motion held still; it keeps
      // its last size.
      if (controller) controller->put_IsVisible(wparam == SIZE_MINIMIZED ? FALSE : TRUE);
      if (wparam != SIZE_MINIMIZED) fitView();
      if (wparam == SIZE_RESTORED && GetForegroundWindow() == window) focusPage();
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (controller) controller->NotifyParentWindowPositionChanged();
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_ACTIVATE:
      // The default procedure would set the focus on the window itself,
      // taking it from the page.
      if (LOWORD(wparam) != WA_INACTIVE && !IsIconic(window)) {
        focusPage();
        return 0;
      }
      return DefWindowProcW(window, message, wparam, lparam);
    case WM_ERASEBKGND: {
      // In the theme's colour, also after the theme changed.
      RECT area;
      GetClientRect(window, &area);
      HBRUSH brush = CreateSolidBrush(background);
      FillRect(reinterpret_cast<HDC>(wparam), &area, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_SETFOCUS:
      focusPage();
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may be ended as soon as this returns: the service ends
      // now, in order (the queue closed, capture stopped).
      if (wparam) {
        logLine("Windows is ending the session; the program ends");
        sessionEnding = true;
        dropWebView();
        runShutdown();
        PostQuitMessage(0);  // ended, should Windows not end the process
      }
      return 0;
    case WM_GETMINMAXINFO: {
      const UINT dpi = GetDpiForWindow(window);
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      limits->ptMinTrackSize = {scaled(kMinimumWidth, dpi), scaled(kMinimumHeight, dpi)};
      return 0;
    }
    case WM_DPICHANGED: {
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      SetWindowPos(window, nullptr, suggested->left, suggested->top,
                   suggested->right - suggested->left, suggested->bottom - suggested->top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE:
      if (!failure && callbacks.vetoClose && callbacks.vetoClose()) return 0;
      DestroyWindow(window);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(jobsMu);
      ended = true;
    }
      destroyed = true;
      dropWebView();
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void appWindow::parts::applyTheme(const std::string& chosen) {
  theme = chosen;
  const COLORREF colour = themeBackground(theme);
  if (colour == background) return;
  background = colour;
  paintViewBackground();
  if (window) InvalidateRect(window, nullptr, TRUE);
}

void appWindow::setTheme(std::string theme) {
  runOnWindowThread([this, theme = std::move(theme)] { parts_->applyTheme(theme); });
}

void appWindow::show() {
  HWND window = parts_->window;
  ShowWindow(window, IsIconic(window) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(window);
  parts_->ensureWebView();
  parts_->focusPage();
}

// Hidden in the tray the program keeps no web view: no browser process is
// left, and showing the window again loads the page anew.
void appWindow::hide() {
  ShowWindow(parts_->window, SW_HIDE);
  // Shown again, the web view starts afresh, its failures forgotten.
  parts_->retryPending = false;
  parts_->startFailures = 0;
  parts_->dropWebView();
}

void appWindow::quit() {
  PostMessageW(parts_->window, WM_CLOSE, 0, 0);
}

void appWindow::runOnWindowThread(std::function<void()> job) {
  parts_->post(std::move(job));
}

void appWindow::emit(std::string_view event, std::string json) {
  runOnWindowThread([this, message = eventMessage(event, json)] {
    parts& p = *parts_;
    if (p.view) p.view->PostWebMessageAsJson(widen(message).c_str());
  });
}

void appWindow::openURL(const std::string& url) {
  runOnWindowThread([url] {
    ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  });
}

Result<std::string> appWindow::pickSavePath(const saveDialog& dialog) {
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto answer = done->get_future();
  runOnWindowThread([this, dialog, done] { done->set_value(parts_->showSaveDialog(dialog)); });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail(Error::New("the window has closed"));
  }
}

Result<std::string> appWindow::parts::showSaveDialog(const saveDialog& dialog) {
  comPtr<IFileSaveDialog> picker;
  HRESULT hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileSaveDialog, reinterpret_cast<void**>(picker.put()));
  if (FAILED(hr)) return ardvale::fail(Error::New("open the save dialog: " + hresultText(hr)));
  const std::wstring title = widen(dialog.title), name = widen(dialog.defaultName);
  const std::wstring filterName = widen(dialog.filterName),
                     filterPattern = widen(dialog.filterPattern);
  const COMDLG_FILTERSPEC filter{filterName.c_str(), filterPattern.c_str()};
  // The program refuses to overwrite a file itself, with its own message:
  // the dialog asks no "Replace?" first.
  FILEOPENDIALOGOPTIONS options = 0;
  if (SUCCEEDED(picker->GetOptions(&options))) {
    picker->SetOptions((options & ~FOS_OVERWRITEPROMPT) | FOS_FORCEFILESYSTEM);
  }
  picker->SetTitle(title.c_str());
  picker->SetFileName(name.c_str());
  picker->SetFileTypes(1, &filter);
  hr = picker->Show(window);
  if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::string();
  if (FAILED(hr)) return ardvale::fail(Error::New("save dialog: " + hresultText(hr)));
  comPtr<IShellItem> item;
  if (FAILED(picker->GetResult(item.put())) || !item) {
    return ardvale::fail(Error::New("save dialog: no file chosen"));
  }
  PWSTR path = nullptr;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || !path) {
    return ardvale::fail(Error::New("save dialog: the chosen place is not a file"));
  }
  return takeText(path);
}

}  // namespace ardvale::shell
