// The window's own colours: what it shows before its page has drawn and
// wherever the page has not, in the page's background colour for the theme
// the user chose ("light", "dark", or "system": what the desktop prefers).
// The page is told the theme as its document starts, before it could paint
// in the one its HTML names, and the web engine is given the same darkness,
// since the page follows its prefers-color-scheme for "system" and while it
// waits for the program's state: page and window never show two themes.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace ardvale::shell {

// What the desktop's settings portal says of its colour scheme
// (org.freedesktop.appearance color-scheme).
enum class colourScheme { noPreference, dark, light };

// The portal's value, however wrapped in variants; no preference for
// anything but the numbers it defines.
colourScheme colourSchemeOf(GVariant* value);

// The page's background (--bg in its tokens.css) in the light or dark theme.
GdkRGBA pageBackground(bool dark);

class windowTheme {
 public:
  // GTK is started; `theme` is the user's, as the companion passed it.
  // Reads what the desktop prefers and sets the web engine's darkness.
  explicit windowTheme(std::string theme);
  ~windowTheme();
  windowTheme(const windowTheme&) = delete;
  windowTheme& operator=(const windowTheme&) = delete;

  // Colours `window`, which is realised for it but not shown yet, and
  // `view`, now and whenever the theme or the desktop's preference changes.
  void attach(GtkWidget* window, WebKitWebView* view);
  // The user chose another theme.
  void choose(const std::string& theme);

 private:
  static void onPortalSetting(GDBusConnection*, const char* sender, const char* path,
                              const char* interface, const char* signal, GVariant* parameters,
                              gpointer self);
  bool dark() const;
  void apply();

  std::string theme_;
  // GTK's own darkness as the desktop set it, before this program set its
  // own: what "system" follows where the portal has no preference.
  bool gtkDark_ = false;
  colourScheme portal_ = colourScheme::noPreference;
  GDBusConnection* bus_ = nullptr;
  guint portalSignal_ = 0;
  GtkCssProvider* css_ = nullptr;
  WebKitUserScript* pageTheme_ = nullptr;  // in the view's content manager
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace ardvale::shell
