/*
 * Runs the GTK application and its one window, whose WebKit view shows a page served from
 * resources compiled into the program. registerInstance() comes first and settles whether this
 * process is the one to show a window; run() then enters the main loop, where activation builds
 * the window and calls started. Closing passes through the vetoClose callback, and the end of the
 * application sets closing_, answers an open save dialog and calls the shutdown callback. Widgets
 * are touched on the main loop only: openURL() and pickSavePath() post their work there, while
 * show(), hide() and quit() act at once and must be called from it.
 */
#include "shell/window.h"

#include <chrono>
#include <future>
#include <string_view>

#include "shell/bridge.h"
#include "shell/log.h"
#include "shell/main_loop.h"
#include "shell/page_files.h"

// The page's files, compiled in by the build.
extern "C" void ardvale_page_register_resource(void);

namespace ardvale::shell {

namespace {

// The program's single-instance id, "e34cfd7d-a28f-4c42-ae72-8b8713d65ef2",
// as a D-Bus name element (no hyphens) under the program's own prefix.
constexpr const char* kApplicationId = "com.ardvale.Companion.e34cfd7d_a28f_4c42_ae72_8b8713d65ef2";
constexpr const char* kTitle = "Ardvale Companion";
constexpr const char* kScheme = "ardvale";
constexpr const char* kPageURI = "ardvale://app/index.html";
constexpr const char* kResourceRoot = "/app/ardvale/page";
// createWindow() writes the same colour out as rgb(16, 17, 20) in its CSS; the two must change
// together, or the window and the empty view differ while the page loads.
constexpr GdkRGBA kBackground = {16 / 255.0, 17 / 255.0, 20 / 255.0, 1.0};
// A page process that ends again this soon after the last one is not a
// one-off: reloading would only loop.
constexpr std::chrono::minutes kPageProcessRestartWindow{1};

// There is no default case: a reason not listed here falls out of the switch and is logged by its
// number, as in "reason 7".
std::string terminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used too much memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was stopped";
  }
  return "reason " + std::to_string(static_cast<int>(reason));
}

// Answers a request for ardvale://app/<path> from the compiled-in page.
void servePage(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GError* gerr = nullptr;
  GBytes* bytes = path.find("..") == std::string::npos
                      ? g_resources_lookup_data((kResourceRoot + path).c_str(),
                                                G_RESOURCE_LOOKUP_FLAGS_NONE, &gerr)
                      : nullptr;
  if (!bytes) {
    GError* notFound =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page file %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, notFound);
    g_error_free(notFound);
    if (gerr) g_error_free(gerr);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string type(contentTypeOf(path));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The header list replaces the type set above unless it carries it too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (path == "/index.html") {
    gsize size = 0;
    const auto* html = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The policy is worked out from the HTML being served, so the header follows the page when the
    // page changes. The bytes are passed with their size, as a resource need not end in a zero.
    if (const std::string policy = contentSecurityPolicyOf({html, size}); !policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only this function's references: the request keeps the response, and the stream the
  // bytes, until the body has been read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the page's own files load in the view; links leave through the
// program's OpenExternal, new windows are never opened.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
  // FALSE leaves the decision to WebKit's own handling; TRUE means it has been made here.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(
      webkit_navigation_policy_decision_get_navigation_action(navigation));
  const char* uri = webkit_uri_request_get_uri(request);
  const char* scheme = g_uri_peek_scheme(uri);  // interned, not ours to free
  const bool own = scheme && std::string_view(scheme) == kScheme;
  if (!own) webkit_policy_decision_ignore(decision);
  return !own;
}

}  // namespace

// One save dialog, shared by the thread that waits for its answer and the main loop that shows it.
// The promise takes a single answer, so finish() may run once only and needs a chooser; a null
// chooser means that the dialog was not yet made or is already answered.
struct appWindow::openDialog {
  GtkFileChooserNative* chooser = nullptr;
  std::promise<Result<std::string>> done;
  void finish(Result<std::string> result) {
    done.set_value(std::move(result));
    g_object_unref(chooser);
    chooser = nullptr;
  }
};

appWindow::appWindow(pageBridge& bridge, bool automation, windowCallbacks callbacks)
    : bridge_(bridge), automation_(automation), callbacks_(std::move(callbacks)) {}

appWindow::~appWindow() {
  if (app_) g_object_unref(app_);
}

// Returns primary when the session bus made this process the only instance, second when another
// process holds the name, and primaryWithoutBus when the bus could not decide, so that the caller
// has to guard against a second copy by other means. Call it before run() and
// activateRunningInstance(), which both use app_.
Result<launchRole> appWindow::registerInstance() {
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error::New("cannot open the display"));
  app_ = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  // Connected before registering, because registration itself emits startup when this process
  // becomes the primary instance, well before run().
  g_signal_connect(app_, "startup", G_CALLBACK(onStartup), this);
  g_signal_connect(app_, "activate", G_CALLBACK(onActivate), this);
  g_signal_connect(app_, "shutdown", G_CALLBACK(onShutdown), this);
  // Without a session bus GLib registers the program as an instance of its
  // own; a bus that refuses the program's name is treated the same way.
  GError* gerr = nullptr;
  if (!g_application_register(G_APPLICATION(app_), nullptr, &gerr)) {
    logLine(std::string("cannot register on the session bus: ") + gerr->message);
    g_clear_error(&gerr);
    // The flags can be changed only while the application is unregistered, which it still is after
    // the failed attempt. A non-unique application claims no name, so the second attempt cannot
    // fail over the name again.
    g_application_set_flags(G_APPLICATION(app_), G_APPLICATION_NON_UNIQUE);
    if (!g_application_register(G_APPLICATION(app_), nullptr, &gerr)) {
      Error err = Error::New(std::string("cannot start the application: ") + gerr->message);
      g_error_free(gerr);
      return fail(err);
    }
    return launchRole::primaryWithoutBus;
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) return launchRole::second;
  // Registration also succeeds with no bus at all, but then nothing has compared this launch with
  // others.
  if (!sessionBus()) return launchRole::primaryWithoutBus;
  return launchRole::primary;
}

// For the second launch only: on a remote instance, activation is sent over the bus and arrives in
// the first process as its onActivate().
void appWindow::activateRunningInstance() {
  g_application_activate(G_APPLICATION(app_));
  // The request is only queued; it must leave before this process ends.
  if (GDBusConnection* bus = sessionBus()) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// The connection belongs to the application: callers must not release it. It is null before
// registration and where there is no session bus.
GDBusConnection* appWindow::sessionBus() const {
  return app_ ? g_application_get_dbus_connection(G_APPLICATION(app_)) : nullptr;
}

Error appWindow::run() {
  // Set before the loop starts, since activate is emitted from inside g_application_run and
  // onActivate() ignores it while this is false.
  running_ = true;
  const int status = g_application_run(G_APPLICATION(app_), 0, nullptr);
  // Looked at before the status: onPageProcessEnded() ends the loop with an ordinary quit, which
  // does not by itself give a failing status.
  if (failure_) return failure_;
  if (status != 0) return Error::New("the application ended with status " + std::to_string(status));
  return Error();
}

// Runs in the primary instance only, before any view exists. The resources and the scheme must be
// in place by the time createWindow() loads the page, as servePage() answers that very request.
void appWindow::onStartup(GtkApplication*, gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  ardvale_page_register_resource();
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, servePage, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page may use the asynchronous clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (window->automation_) window->enableAutomation(context);
}

// Activation means one of three things: too early, and it is ignored; the first one inside run(),
// which builds the window; or a later one, which reports a second launch. The started callback
// comes after createWindow(), so it can rely on the window being there.
void appWindow::onActivate(GtkApplication*, gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  // A second launch may ask while the program is still being built, or
  // while it shows why it could not start.
  if (!window->running_) return;
  if (window->window_) {
    // Activated again: a second launch of the program.
    if (window->callbacks_.secondLaunch) window->callbacks_.secondLaunch();
    return;
  }
  window->createWindow();
  window->callbacks_.started();
}

void appWindow::createWindow() {
  // The window belongs to the application, which runs as long as it has one. A hidden window still
  // counts, so hide() keeps the program alive, and destroying the window ends the main loop.
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1180, 760);
  GdkGeometry minimum{};
  minimum.min_width = 920;
  minimum.min_height = 620;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);

  // The window's own background shows until the page draws.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(16, 17, 20); }", -1,
                                  nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // These three properties can be set only while the view is constructed. The view takes its own
  // reference to the content manager, so the local one is dropped afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "user-content-manager",
      content, "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(content);
  webkit_web_view_set_background_color(view_, &kBackground);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;  // no browser menu
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onPageProcessEnded), this);
  // Attached before the load below, so that the bridge has its view before any of the page's
  // scripts run.
  bridge_.attach(view_);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
  webkit_web_view_load_uri(view_, kPageURI);
  gtk_widget_show_all(window_);
}

// Called at startup, when there is no view yet. The inner handler therefore reads view_ only when
// a driver asks for it, and `self` is handed on as signal data because handlers passed as C
// callbacks cannot capture.
void appWindow::enableAutomation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, kTitle);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The driver gets the window's one view.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
                           return static_cast<appWindow*>(self)->view_;
                         }),
                         self);
      }),
      this);
}

// TRUE stops GTK from destroying the window, so a veto leaves it in existence, perhaps hidden.
// FALSE lets the destruction go on to onDestroy().
gboolean appWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<appWindow*>(self)->callbacks_.vetoClose() ? TRUE : FALSE;
}

// The widgets are going away, so the bridge lets go of the view and both pointers become null.
// show(), hide(), quit() and the posted jobs test window_ and so stay harmless from here on.
void appWindow::onDestroy(GtkWidget*, gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  window->bridge_.detach();
  window->view_ = nullptr;
  window->window_ = nullptr;
}

// Reloads the page after a first failure and gives up on a second within a minute. If the process
// ends at 10:00:00 the page is reloaded; another end at 10:00:40 quits the program with an error,
// while one at 10:02:00 only reloads again and restarts the minute. The steady clock keeps changes
// of the system time out of this.
void appWindow::onPageProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  if (window->closing_) return;
  const auto now = std::chrono::steady_clock::now();
  const std::string why = terminationText(reason);
  const auto& last = window->pageProcessEndedAt_;
  if (last && now - *last < kPageProcessRestartWindow) {
    // A window that cannot show its page is no use; ending lets the user,
    // or the desktop session, start the program afresh.
    window->failure_ = Error::New("the page's process ended again within a minute (" + why + ")");
    // Quitting the application directly sends no delete-event, so vetoClose cannot turn this into
    // hiding a window that has no working page.
    g_application_quit(G_APPLICATION(window->app_));
    return;
  }
  window->pageProcessEndedAt_ = now;
  logLine("the page's process ended (" + why + "); loading the page again");
  // The page reads the whole state again when it loads.
  webkit_web_view_load_uri(view, kPageURI);
}

void appWindow::onShutdown(GtkApplication*, gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  // The order matters. closing_ goes first, so that waiting or newly posted dialog requests give
  // up; the open dialog is answered next, which releases the thread waiting in pickSavePath();
  // only then does the shutdown callback run, which may itself wait for such threads.
  window->closing_ = true;
  if (window->dialog_ && window->dialog_->chooser) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(window->dialog_->chooser));
    window->dialog_->finish(fail(Error::New("the window closed")));
  }
  window->dialog_.reset();
  if (window->callbacks_.shutdown) window->callbacks_.shutdown();
}

// Covers a window hidden in the tray, a minimised one and one behind others: each of the three
// calls deals with one of these.
void appWindow::show() {
  if (!window_) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void appWindow::hide() {
  if (window_) gtk_widget_hide(window_);
}

// Works like the user's close button, so vetoClose is asked here too. A caller that means to end
// the program must first make vetoClose return false, as main.cpp does by setting quitting, or the
// window may only be hidden.
void appWindow::quit() {
  if (window_) gtk_window_close(GTK_WINDOW(window_));
}

void appWindow::openURL(const std::string& url) {
  // The job keeps its own copy of the address, as the caller's string may be gone when it runs.
  // window_ is read inside the job for the same reason: the window may have been destroyed
  // meanwhile.
  onMainLoop([this, url] {
    // The user's default browser; its failure to start is not reported.
    gtk_show_uri_on_window(window_ ? GTK_WINDOW(window_) : nullptr, url.c_str(), GDK_CURRENT_TIME,
                           nullptr);
  });
}

// Blocks the calling thread until the user answers, so it must not be called on the main loop,
// which has to deliver that answer. Cancelling is not an error: the result is then an empty path.
Result<std::string> appWindow::pickSavePath(const saveDialog& dialog) {
  if (closing_) return fail(Error::New("the window closed"));
  auto open = std::make_shared<openDialog>();
  auto result = open->done.get_future();
  onMainLoop([this, dialog, open] {
    // Tested again here, because the window may have closed between the posting of the job and its
    // turn.
    if (!window_ || closing_) return open->done.set_value(fail(Error::New("the window closed")));
    // One dialog at a time: the response handler finds its dialog through dialog_, so a second
    // would take the place of the first and leave its caller without an answer.
    if (dialog_ && dialog_->chooser) {
      return open->done.set_value(fail(Error::New("a save dialog is already open")));
    }
    open->chooser = gtk_file_chooser_native_new(dialog.title.c_str(), GTK_WINDOW(window_),
                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(open->chooser);
    gtk_file_chooser_set_current_name(chooser, dialog.defaultName.c_str());
    // No overwrite question: the program refuses an existing file itself, so
    // a "Replace?" answered yes would only be refused afterwards.
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, dialog.filterName.c_str());
    gtk_file_filter_add_pattern(filter, dialog.filterPattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
    g_signal_connect(open->chooser, "response",
                     G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer self) {
                       auto* window = static_cast<appWindow*>(self);
                       std::string path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
                         // A choice with no local file name gives null; the path then stays empty,
                         // as if the user had cancelled.
                         if (name) path = name;
                         g_free(name);
                       }
                       if (window->dialog_) window->dialog_->finish(path);
                       window->dialog_.reset();
                     }),
                     this);
    // Stored before the dialog is shown, so that the response handler and onShutdown() can find
    // it.
    dialog_ = open;
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(open->chooser));
  });
  // The main loop may end before it gets to the dialog.
  using namespace std::chrono_literals;
  // If the loop ends first, the job never runs and nobody fulfils the promise. Waking every 200 ms
  // to look at closing_ keeps the caller from waiting for ever.
  while (result.wait_for(200ms) == std::future_status::timeout) {
    if (closing_) return fail(Error::New("the window closed"));
  }
  try {
    return result.get();
  } catch (const std::future_error&) {
    return fail(Error::New("the window closed"));
  }
}

// Needs GTK started, which registerInstance() has done, but not run(): gtk_dialog_run has a loop
// of its own and returns once the user closes the dialog.
void showStartupError(const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                             "Ardvale Companion could not start");
  // The text goes in as an argument of "%s", so a percent sign in an error message is shown as it
  // is and not read as a format.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace ardvale::shell
