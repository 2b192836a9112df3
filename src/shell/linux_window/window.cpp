#include "shell/linux_window/window.h"

#include <chrono>
#include <string_view>
#include <variant>

#include "shell/common/log.h"
#include "shell/common/page_files.h"
#include "shell/common/window_placement.h"

// The page's files, compiled in by the build.
extern "C" void ardvale_page_register_resource(void);

namespace ardvale::shell {

namespace {

constexpr const char* kTitle = "Ardvale Companion";
constexpr const char* kScheme = "ardvale";
constexpr const char* kPageURI = "ardvale://app/index.html";
constexpr const char* kResourceRoot = "/app/ardvale/page";
// The window's size, and the smallest the page is laid out for, in logical
// pixels: both cut to a smaller screen.
constexpr int kWidth = 1180, kHeight = 760;
constexpr int kMinimumWidth = 920, kMinimumHeight = 620;
// A page process that ends again this soon after the last one is not a
// one-off: reloading would only loop.
constexpr std::chrono::minutes kPageProcessRestartWindow{1};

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
    if (const std::string policy = contentSecurityPolicyOf({html, size}); !policy.empty()) {
      soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    }
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only the page's own files load in the view; links leave through the
// program's OpenExternal, new windows are never opened.
gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer) {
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

appWindow::appWindow(int channelFd, bool automation, int companionProtocol, std::string theme)
    : automation_(automation),
      companionProtocol_(companionProtocol),
      theme_(std::move(theme)),
      bridge_([this](std::string message) {
        if (channel_) channel_->send(message);
      }) {
  channel_ = std::make_unique<messageChannel>(
      channelFd, [this](std::string message) { onCompanionMessage(message); },
      [this](const Error& why) {
        // The companion is gone or cannot be understood: a window without
        // it has nothing to show.
        if (why && !ending_) logLine("the window is closing: " + why.message());
        end();
      });
}

appWindow::~appWindow() {
  if (dialog_) g_object_unref(dialog_);
}

Error appWindow::run() {
  channel_->send(windowReadyMessage(kWindowProtocol));
  if (companionProtocol_ != kWindowProtocol) {
    // A companion that was running when the package was upgraded: this page
    // would speak another language than it. The companion goes on capturing.
    sayUpdated();
    channel_->flush(std::chrono::seconds(2));
    return Error();
  }
  ardvale_page_register_resource();
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, servePage, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so the page may use the asynchronous clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation_) enableAutomation(context);
  createWindow();
  if (!ending_) gtk_main();
  if (window_) gtk_widget_destroy(window_);
  return failure_;
}

void appWindow::createWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kTitle);
  fitToMonitor();
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  gtk_window_set_icon_name(GTK_WINDOW(window_), "ardvale-companion");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(), "user-content-manager",
      content, "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Painted without compositing: the page is flat and its only motion is two
  // small dots, for which the compositor (software GL where there is no GPU)
  // would redraw the whole window on every frame. Measured with
  // bench/desktop_figures.py: a tenth of the CPU, 125 MiB less.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                  WebKitHitTestResult*, gpointer) -> gboolean {
                     return TRUE;  // no browser menu
                   }),
                   nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decidePolicy), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onPageProcessEnded), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  bridge_.attach(view_);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Realised first, so that even the frame the X server shows as the window
  // maps, before GTK or the page has drawn, is in the theme's colour.
  gtk_widget_realize(window_);
  theme_.attach(window_, view_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  // WebKit goes on drawing the page's motion behind other windows (a game in
  // full screen, most of the time), so the window tells the page when it is
  // covered. Only an X server without a compositing manager can tell.
  gtk_widget_add_events(window_, GDK_VISIBILITY_NOTIFY_MASK);
  g_signal_connect(window_, "visibility-notify-event", G_CALLBACK(onVisibility), this);
  webkit_web_view_load_uri(view_, kPageURI);
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// The window opens on the monitor under the pointer (where the user just
// started it), at the size that fits the part of it that panels leave free.
void appWindow::fitToMonitor() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  screenRect area;
  if (monitor) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    area = {work.x, work.y, work.width, work.height};
  }
  const fittedSize size = fitInWorkArea(area, kWidth, kHeight, kMinimumWidth, kMinimumHeight);
  gtk_window_set_default_size(GTK_WINDOW(window_), size.width, size.height);
  GdkGeometry minimum{};
  minimum.min_width = size.minWidth;
  minimum.min_height = size.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
}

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

void appWindow::onCompanionMessage(const std::string& text) {
  auto message = parseCompanionMessage(text);
  if (!message) {
    logLine("the window ignored a message from the companion: " + message.error().message());
    return;
  }
  if (const auto* request = std::get_if<commandRequest>(&*message)) {
    if (request->command == windowCommand::show) present(request->token);
    if (request->command == windowCommand::quit) end();
  } else if (const auto* theme = std::get_if<themeChange>(&*message)) {
    theme_.choose(theme->theme);
  } else if (const auto* save = std::get_if<saveRequest>(&*message)) {
    pickSavePath(*save);
  } else if (const auto* reply = std::get_if<pageReply>(&*message)) {
    bridge_.answer(reply->id, reply->message);
  } else if (const auto* event = std::get_if<pageEvent>(&*message)) {
    bridge_.deliver(event->message);
  }
}

gboolean appWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  // The companion decides whether it goes on without a window; the window
  // itself always ends, which is what frees its memory.
  window->channel_->send(windowClosedMessage());
  window->channel_->flush(std::chrono::seconds(2));
  window->end();
  return TRUE;
}

void appWindow::onPageProcessEnded(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                   gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  if (window->ending_) return;
  const auto now = std::chrono::steady_clock::now();
  const std::string why = terminationText(reason);
  const auto& last = window->pageProcessEndedAt_;
  if (last && now - *last < kPageProcessRestartWindow) {
    // A window that cannot show its page is no use; the companion decides
    // whether to open it afresh.
    window->failure_ = Error::New("the page's process ended again within a minute (" + why + ")");
    window->end();
    return;
  }
  window->pageProcessEndedAt_ = now;
  logLine("the page's process ended (" + why + "); loading the page again");
  // The page reads the whole state again when it loads.
  webkit_web_view_load_uri(view, kPageURI);
}

gboolean appWindow::onVisibility(GtkWidget*, GdkEventVisibility* event, gpointer self) {
  auto* window = static_cast<appWindow*>(self);
  const bool covered = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
  if (covered != window->covered_) {
    window->covered_ = covered;
    window->markCovered();
  }
  return FALSE;
}

void appWindow::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A page loaded again after its process ended starts unmarked.
  auto* window = static_cast<appWindow*>(self);
  if (event == WEBKIT_LOAD_FINISHED && window->covered_) window->markCovered();
}

void appWindow::markCovered() {
  // The page holds its motion still while the class is set.
  const char* script = covered_
                           ? "document.documentElement.classList.add('window-covered')"
                           : "document.documentElement.classList.remove('window-covered')";
  webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void appWindow::present(const std::string& token) {
  if (!window_) return;
  // The launch's token lets a desktop that prevents focus stealing bring the
  // window forward for the launch the user made.
  if (!token.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), token.c_str());
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void appWindow::end() {
  if (ending_) return;
  ending_ = true;
  if (dialog_) gtk_native_dialog_hide(GTK_NATIVE_DIALOG(dialog_));
  bridge_.detach();
  if (gtk_main_level() > 0) gtk_main_quit();
}

void appWindow::pickSavePath(const saveRequest& request) {
  if (dialog_) {
    channel_->send(
        saveAnswerMessage({request.id, fail(Error::New("a save dialog is already open"))}));
    return;
  }
  const saveDialog& dialog = request.dialog;
  dialog_ = gtk_file_chooser_native_new(dialog.title.c_str(), GTK_WINDOW(window_),
                                        GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  dialogId_ = request.id;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog_);
  gtk_file_chooser_set_current_name(chooser, dialog.defaultName.c_str());
  // No overwrite question: the companion refuses an existing file itself, so
  // a "Replace?" answered yes would only be refused afterwards.
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, dialog.filterName.c_str());
  gtk_file_filter_add_pattern(filter, dialog.filterPattern.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
  g_signal_connect(dialog_, "response",
                   G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer self) {
                     auto* window = static_cast<appWindow*>(self);
                     std::string path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
                       if (name) path = name;
                       g_free(name);
                     }
                     window->channel_->send(saveAnswerMessage({window->dialogId_, path}));
                     g_object_unref(window->dialog_);
                     window->dialog_ = nullptr;
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog_));
}

void appWindow::sayUpdated() {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE, "%s",
                             "Ardvale Companion was updated while it ran");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog), "%s",
      "Quit Ardvale Companion from its icon and start it again to open the new window. "
      "Until then it goes on capturing and sending prices.");
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void showStartupError(const std::string& text) {
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                             "Ardvale Companion could not start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kTitle);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace ardvale::shell
