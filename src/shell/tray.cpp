#include "shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace ardvale::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// What start() keeps until the bus has answered.
struct hostCheck {
  trayIcon::action show;
  trayIcon::action quit;
  trayIcon::ready done;
  GCancellable* cancel;  // a reference of its own
  ~hostCheck() { g_object_unref(cancel); }
};

// Runs an action after the menu's signal has returned, like a new task.
void later(const trayIcon::action* act) {
  g_idle_add(
      [](gpointer data) -> gboolean {
        (*static_cast<const trayIcon::action*>(data))();
        return G_SOURCE_REMOVE;
      },
      const_cast<trayIcon::action*>(act));
}

}  // namespace

struct trayIcon::parts {
  action show;
  action quit;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

trayIcon::trayIcon(action show, action quit) : parts_(std::make_unique<parts>()) {
  parts_->show = std::move(show);
  parts_->quit = std::move(quit);
}

// Whether a StatusNotifierWatcher owns its name on the session bus is asked
// of the bus without blocking the window: the answer arrives on the main
// loop. Without a watcher the library would fall back to an old-style
// embedded icon that no current desktop shows.
void trayIcon::start(GDBusConnection* bus, GCancellable* cancel, action show, action quit,
                     ready done) {
  if (!bus) {
    done(fail(Error::New("no session bus")));
    return;
  }
  auto* check = new hostCheck{std::move(show), std::move(quit), std::move(done),
                              G_CANCELLABLE(g_object_ref(cancel))};
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      cancel,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<hostCheck> check(static_cast<hostCheck*>(data));
        GError* gerr = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &gerr);
        // An answer that arrives once the program is shutting down is not used.
        if (g_cancellable_is_cancelled(check->cancel)) {
          if (reply) g_variant_unref(reply);
          if (gerr) g_error_free(gerr);
          return;
        }
        if (!reply) {
          std::string text =
              std::string("ask the session bus for a notification-area host: ") + gerr->message;
          g_error_free(gerr);
          check->done(fail(Error::New(text)));
          return;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (!owned) {
          check->done(
              fail(Error::New("no notification-area host (StatusNotifierWatcher) is running")));
          return;
        }
        check->done(create(std::move(check->show), std::move(check->quit)));
      },
      check);
}

std::unique_ptr<trayIcon> trayIcon::create(action show, action quit) {
  std::unique_ptr<trayIcon> tray(new trayIcon(std::move(show), std::move(quit)));
  parts& p = *tray->parts_;

  p.menu = gtk_menu_new();
  g_object_ref_sink(p.menu);
  GtkWidget* showItem = gtk_menu_item_new_with_label("Show Ardvale Companion");
  GtkWidget* quitItem = gtk_menu_item_new_with_label("Quit");
  g_signal_connect_swapped(showItem, "activate", G_CALLBACK(later), &p.show);
  g_signal_connect_swapped(quitItem, "activate", G_CALLBACK(later), &p.quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(p.menu), showItem);
  gtk_menu_shell_append(GTK_MENU_SHELL(p.menu), quitItem);
  gtk_widget_show_all(p.menu);

  p.indicator = app_indicator_new("ardvale-companion", "ardvale-companion",
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(p.indicator, "Ardvale Companion");
  app_indicator_set_menu(p.indicator, GTK_MENU(p.menu));
  // Activating the icon (a click, where the host passes it on) shows the window.
  app_indicator_set_secondary_activate_target(p.indicator, showItem);
  app_indicator_set_status(p.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void trayIcon::close() {
  if (!parts_->indicator) return;
  app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(parts_->indicator);
  parts_->indicator = nullptr;
}

trayIcon::~trayIcon() {
  close();
  if (parts_->menu) {
    gtk_widget_destroy(parts_->menu);
    g_object_unref(parts_->menu);
  }
}

}  // namespace ardvale::shell
