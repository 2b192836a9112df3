#include "shell/linux_window/window_theme.h"

#include <string_view>
#include <utility>

#include "shell/common/page_colours.h"
#include "shell/common/window_messages.h"

namespace ardvale::shell {

namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";
// A running portal answers in a few milliseconds; one that does not is not
// waited for longer than this on the way to the first frame.
constexpr int kPortalTimeoutMs = 500;

bool endsWithDark(const char* name) {
  return name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, "-Dark"));
}

// GTK's darkness, read the way WebKitGTK reads it for prefers-color-scheme:
// the application's preference, else a GTK_THEME that names a dark
// variant, else a theme whose name ends in "-dark".
bool gtkPrefersDark(GtkSettings* settings) {
  gboolean preferDark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &preferDark, nullptr);
  if (preferDark) return true;
  if (const char* forced = g_getenv("GTK_THEME")) {
    return endsWithDark(forced) || g_str_has_suffix(forced, ":dark");
  }
  char* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  const bool dark = endsWithDark(name);
  g_free(name);
  return dark;
}

// The portal's colour scheme, or no preference where there is no portal.
// Portals older than ReadOne have only Read, which wraps the value once more.
colourScheme readPortal(GDBusConnection* bus) {
  for (const char* method : {"ReadOne", "Read"}) {
    GError* gerr = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, kPortalSettings, method,
        g_variant_new("(ss)", kAppearance, kColourScheme), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &gerr);
    if (reply) {
      GVariant* value = g_variant_get_child_value(reply, 0);
      const colourScheme scheme = colourSchemeOf(value);
      g_variant_unref(value);
      g_variant_unref(reply);
      return scheme;
    }
    const bool olderPortal = g_error_matches(gerr, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
    g_error_free(gerr);
    if (!olderPortal) break;
  }
  return colourScheme::noPreference;
}

}  // namespace

colourScheme colourSchemeOf(GVariant* value) {
  // The portal's answer comes from another program: only its own numbers
  // count, a few variants deep at most.
  GVariant* inner = g_variant_ref(value);
  for (int depth = 0; depth < 3 && g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT); ++depth) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  colourScheme scheme = colourScheme::noPreference;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    const guint32 number = g_variant_get_uint32(inner);
    if (number == 1) scheme = colourScheme::dark;
    if (number == 2) scheme = colourScheme::light;
  }
  g_variant_unref(inner);
  return scheme;
}

GdkRGBA pageBackground(bool dark) {
  const pageColour colour = pageBackgroundColour(dark);
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

windowTheme::windowTheme(std::string theme)
    : theme_(isKnownTheme(theme) ? std::move(theme) : "system") {
  gtkDark_ = gtkPrefersDark(gtk_settings_get_default());
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus_) {
    // Subscribed before the read, so that a change between the two is not
    // missed.
    portalSignal_ = g_dbus_connection_signal_subscribe(
        bus_, kPortal, kPortalSettings, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, onPortalSetting, this, nullptr);
    portal_ = readPortal(bus_);
  }
  apply();
}

windowTheme::~windowTheme() {
  if (pageTheme_) webkit_user_script_unref(pageTheme_);
  if (portalSignal_) g_dbus_connection_signal_unsubscribe(bus_, portalSignal_);
  if (bus_) g_object_unref(bus_);
  if (css_) g_object_unref(css_);
}

void windowTheme::attach(GtkWidget* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css_),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  apply();
}

void windowTheme::choose(const std::string& theme) {
  if (theme == theme_ || !isKnownTheme(theme)) return;
  theme_ = theme;
  apply();
}

void windowTheme::onPortalSetting(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant* parameters, gpointer self) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const char* area = nullptr;
  const char* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &area, &key, &value);
  if (std::string_view(area) == kAppearance && std::string_view(key) == kColourScheme) {
    auto* theme = static_cast<windowTheme*>(self);
    theme->portal_ = colourSchemeOf(value);
    theme->apply();
  }
  g_variant_unref(value);
}

bool windowTheme::dark() const {
  if (theme_ == "dark") return true;
  if (theme_ == "light") return false;
  if (portal_ != colourScheme::noPreference) return portal_ == colourScheme::dark;
  return gtkDark_;
}

void windowTheme::apply() {
  const bool isDark = dark();
  // What WebKit reads for the page's prefers-color-scheme (and the save
  // dialog's look): the theme's darkness, also where the desktop said it
  // only through the portal, which WebKitGTK 2.50 does not ask.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", isDark, nullptr);
  const GdkRGBA colour = pageBackground(isDark);
  if (css_) {
    char* rgb = gdk_rgba_to_string(&colour);
    char* css = g_strdup_printf("window { background-color: %s; }", rgb);
    gtk_css_provider_load_from_data(css_, css, -1, nullptr);
    g_free(css);
    g_free(rgb);
  }
  if (window_) {
    // The X window's own background is what the server shows the moment it
    // maps, before GTK has drawn anything (black otherwise).
    if (GdkWindow* own = gtk_widget_get_window(window_)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      gdk_window_set_background_rgba(own, &colour);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
  }
  if (!view_) return;
  webkit_web_view_set_background_color(view_, &colour);
  // The page's HTML names a theme of its own until its script has the
  // state, and the engine may paint the document before that script runs:
  // every document, a reload's too, starts in the user's theme.
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  if (pageTheme_) {
    webkit_user_content_manager_remove_script(content, pageTheme_);
    webkit_user_script_unref(pageTheme_);
  }
  // theme_ is one of the three known names, safe in the script.
  const std::string script = "document.documentElement.dataset.theme = '" + theme_ + "';";
  pageTheme_ =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, pageTheme_);
}

}  // namespace ardvale::shell
