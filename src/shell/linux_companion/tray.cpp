#include "shell/linux_companion/tray.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/linux_companion/launch_token.h"

namespace ardvale::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kTitle = "Ardvale Companion";
constexpr const char* kNoHost = "no notification-area host (StatusNotifierWatcher) is running";
constexpr const char* kNoShower = "the notification-area watcher has no host to show the icon";

// What hosts read of the icon and call on it. The menu is asked for through
// com.canonical.dbusmenu, so ContextMenu has nothing to do.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s"/></method>
    <method name="Activate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="ContextMenu"><arg name="x" type="i"/><arg name="y" type="i"/></method>
    <method name="Scroll"><arg name="delta" type="i"/><arg name="orientation" type="s"/></method>
    <signal name="NewToolTip"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
  </interface>
</node>)xml";

// The menu never changes, so its layout has one revision.
constexpr guint32 kLayoutRevision = 1;
constexpr int kRootId = 0;
constexpr int kShowId = 1;
constexpr int kQuitId = 2;

const char* labelOf(int id) {
  switch (id) {
    case kShowId:
      return "Show Ardvale Companion";
    case kQuitId:
      return "Quit";
    default:
      return nullptr;
  }
}

bool knownId(int id) {
  return id == kRootId || labelOf(id);
}

// One menu entry's properties, only those in `names` unless it is empty.
GVariant* entryProperties(int id, const char* const* names) {
  auto wanted = [names](const char* name) {
    return !names || !*names || g_strv_contains(names, name);
  };
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == kRootId) {
    add("children-display", g_variant_new_string("submenu"));
  } else {
    add("type", g_variant_new_string("standard"));
    add("label", g_variant_new_string(labelOf(id)));
    add("enabled", g_variant_new_boolean(TRUE));
    add("visible", g_variant_new_boolean(TRUE));
  }
  return g_variant_builder_end(&props);
}

// An entry as GetLayout gives it: (id, properties, children); the root has
// the two entries as its children when the host asks for any depth.
GVariant* layoutOf(int id, int depth, const char* const* names) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == kRootId && depth != 0) {
    for (int child : {kShowId, kQuitId}) {
      g_variant_builder_add(&children, "v", layoutOf(child, 0, names));
    }
  }
  return g_variant_new("(i@a{sv}av)", id, entryProperties(id, names), &children);
}

void returnUnknownId(GDBusMethodInvocation* invocation, int id) {
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                        "no menu entry %d", id);
}

// The session bus's answer to a call as text, without GDBus's prefix.
std::string messageOf(GError* gerr) {
  if (g_dbus_error_is_remote_error(gerr)) g_dbus_error_strip_remote_error(gerr);
  return gerr->message;
}

// What start() keeps until the bus has answered.
struct pending {
  trayIcon::ready done;
  GCancellable* cancel;  // a reference of its own
  std::unique_ptr<trayIcon> icon;
  ~pending() { g_object_unref(cancel); }
  // Once the program is shutting down, answers are not used; the icon, if
  // any, leaves the bus with this.
  bool cancelled() const { return g_cancellable_is_cancelled(cancel); }
};

// The errors of a call to a watcher that has just left, which its name's
// vanishing reports.
bool watcherLeft(const GError* gerr) {
  return g_error_matches(gerr, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(gerr, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

// Each icon of this process has a name of its own, as hosts expect.
std::string nextBusName() {
  static int count = 0;
  return std::string(kItemInterface) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(++count);
}

}  // namespace

struct trayIcon::parts : std::enable_shared_from_this<trayIcon::parts> {
  showAction show;
  // The token the host gave for the click it is about to report, which lets
  // the window come forward on desktops that prevent focus stealing.
  std::string activationToken;
  std::string trouble;  // the tooltip's line under the title, "" when all is well
  action quit;
  trayIcon::seen shown;
  GDBusConnection* bus = nullptr;  // a reference of its own while on the bus
  std::string busName;
  bool nameOwned = false;
  guint itemObject = 0;
  guint menuObject = 0;
  guint watcherWatch = 0;
  // The watcher running now, by its unique name (empty: none), and the
  // subscription to its host signals.
  std::string watcher;
  guint hostSignals = 0;
  bool registered = false;     // the watcher has taken the icon
  std::optional<bool> hosted;  // its last word on whether a host is registered
  std::string unhosted;        // why not, when not
  std::optional<bool> told;    // what `shown` heard last
  ~parts() {
    if (bus) g_object_unref(bus);
  }

  // Runs an action once the host's call has been answered, like a new task.
  void runLater(const action& act) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          (*static_cast<action*>(data))();
          return G_SOURCE_REMOVE;
        },
        new action(act), [](gpointer data) { delete static_cast<action*>(data); });
  }

  // A menu entry's "clicked"; other events (hovered, opened, closed) need
  // nothing. False for an entry that does not exist.
  bool event(int id, const char* eventId) {
    if (!knownId(id)) return false;
    if (std::strcmp(eventId, "clicked") == 0) {
      if (id == kShowId) showLater();
      if (id == kQuitId) runLater(quit);
    }
    return true;
  }

  void showLater() {
    runLater([self = shared_from_this(), token = std::exchange(activationToken, {})] {
      self->show(token);
    });
  }

  void itemCall(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    // Activate is a left click, SecondaryActivate a middle one: both show.
    if (std::strcmp(method, "Activate") == 0 || std::strcmp(method, "SecondaryActivate") == 0) {
      showLater();
    } else if (std::strcmp(method, "ProvideXdgActivationToken") == 0) {
      const char* token = nullptr;
      g_variant_get(params, "(&s)", &token);
      activationToken = std::strlen(token) <= kMaxLaunchTokenBytes ? token : "";
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void menuCall(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (std::strcmp(method, "GetLayout") == 0) {
      gint32 parent = 0, depth = 0;
      g_autofree const char** names = nullptr;
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      if (!knownId(parent)) return returnUnknownId(invocation, parent);
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(u@(ia{sv}av))", kLayoutRevision, layoutOf(parent, depth, names)));
    } else if (std::strcmp(method, "GetGroupProperties") == 0) {
      g_autoptr(GVariant) ids = nullptr;
      g_autofree const char** names = nullptr;
      g_variant_get(params, "(@ai^a&s)", &ids, &names);
      GVariantBuilder result;
      g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
      gsize count = 0;
      const gint32* wanted =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      for (gsize i = 0; i < count; ++i) {
        if (knownId(wanted[i])) {
          g_variant_builder_add(&result, "(i@a{sv})", wanted[i], entryProperties(wanted[i], names));
        }
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &result));
    } else if (std::strcmp(method, "GetProperty") == 0) {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      const char* names[] = {name, nullptr};
      g_autoptr(GVariant) props = knownId(id) ? entryProperties(id, names) : nullptr;
      g_autoptr(GVariant) value = props ? g_variant_lookup_value(props, name, nullptr) : nullptr;
      if (!value) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS,
                                                     "menu entry %d has no property %s", id, name);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    } else if (std::strcmp(method, "Event") == 0) {
      gint32 id = 0;
      const char* eventId = nullptr;
      g_variant_get(params, "(i&svu)", &id, &eventId, nullptr, nullptr);
      if (!event(id, eventId)) return returnUnknownId(invocation, id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "EventGroup") == 0) {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const char* eventId = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &eventId, nullptr, nullptr)) {
        if (!event(id, eventId)) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (std::strcmp(method, "AboutToShow") == 0) {
      // The menu is the same every time: nothing to update before it shows.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (std::strcmp(method, "AboutToShowGroup") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  GVariant* itemProperty(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string("ardvale-companion");
    if (name == "Title") return g_variant_new_string(kTitle);
    if (name == "Status") return g_variant_new_string("Active");
    // The icon installed with the program into the hicolor theme.
    if (name == "IconName") return g_variant_new_string("ardvale-companion");
    if (name == "ToolTip") {
      return g_variant_new("(sa(iiay)ss)", "", nullptr, kTitle, trouble.c_str());
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  GVariant* menuProperty(std::string_view name) const {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // A reference to the parts for a callback's data, freed with it.
  gpointer shared() { return new std::shared_ptr<parts>(shared_from_this()); }
  static void unshare(gpointer data) { delete static_cast<std::shared_ptr<parts>*>(data); }
  static parts& of(gpointer data) { return **static_cast<std::shared_ptr<parts>*>(data); }

  // The bus's calls get a reference of their own, so that a call already
  // on its way when the icon closes finds its parts.
  static void method(GDBusConnection*, const char*, const char*, const char* interface,
                     const char* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer data) {
    parts& p = of(data);
    if (std::strcmp(interface, kItemInterface) == 0) {
      p.itemCall(method, params, invocation);
    } else {
      p.menuCall(method, params, invocation);
    }
  }

  static GVariant* property(GDBusConnection*, const char*, const char*, const char* interface,
                            const char* name, GError** gerr, gpointer data) {
    const parts& p = of(data);
    GVariant* value =
        std::strcmp(interface, kItemInterface) == 0 ? p.itemProperty(name) : p.menuProperty(name);
    if (!value) g_set_error(gerr, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s", name);
    return value;
  }

  // Serves `interface` at `path`; 0 with `gerr` set when the bus refuses.
  guint serve(GDBusNodeInfo* node, const char* interface, const char* path, GError** gerr) {
    static const GDBusInterfaceVTable vtable = {method, property, nullptr, {}};
    return g_dbus_connection_register_object(bus, path,
                                             g_dbus_node_info_lookup_interface(node, interface),
                                             &vtable, shared(), unshare, gerr);
  }

  // Tells the program whether the icon can be seen, when that changed.
  void tell(bool visible, const std::string& why) {
    if (told == visible) return;
    told = visible;
    shown(visible, why);
  }

  // Calls the watcher running now. The answer is dropped when the icon has
  // closed or another watcher has come since: it says nothing of this one.
  void callWatcher(const char* interface, const char* method, GVariant* params,
                   const GVariantType* replyType, void (parts::*answered)(GVariant*, GError*)) {
    struct call {
      std::shared_ptr<parts> self;
      std::string watcher;
      void (parts::*answered)(GVariant*, GError*);
    };
    g_dbus_connection_call(
        bus, watcher.c_str(), kWatcherPath, interface, method, params, replyType,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<call> c(static_cast<call*>(data));
          GError* gerr = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &gerr);
          parts& p = *c->self;
          if (p.bus && p.watcher == c->watcher) (p.*c->answered)(reply, gerr);
          if (reply) g_variant_unref(reply);
          if (gerr) g_error_free(gerr);
        },
        new call{shared_from_this(), watcher, answered});
  }

  // The icon follows the watcher's name for its whole life: a panel may
  // start after the program, and one that restarts (after a crash, or a
  // desktop extension turned off and on) has forgotten its icons, so each
  // watcher that appears is registered with.
  void followWatcher() {
    auto appeared = [](GDBusConnection*, const char*, const char* owner, gpointer data) {
      of(data).watcherAppeared(owner);
    };
    auto vanished = [](GDBusConnection*, const char*, gpointer data) {
      parts& p = of(data);
      p.forgetWatcher();
      p.tell(false, kNoHost);
    };
    watcherWatch = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  appeared, vanished, shared(), unshare);
  }

  void watcherAppeared(const char* owner) {
    forgetWatcher();
    watcher = owner;
    // A watcher runs without a host until a panel registers with it, and
    // a panel may leave while the watcher stays: only its hosts show icons.
    // Its signals do not say whether other hosts remain, so each one has
    // the watcher asked again.
    auto hostsChanged = [](GDBusConnection*, const char*, const char*, const char*,
                           const char* name, GVariant*, gpointer data) {
      parts& p = of(data);
      if (std::strcmp(name, "StatusNotifierHostRegistered") == 0 ||
          std::strcmp(name, "StatusNotifierHostUnregistered") == 0) {
        p.askForHost();
      }
    };
    hostSignals = g_dbus_connection_signal_subscribe(
        bus, owner, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        hostsChanged, shared(), unshare);
    // Both questions at once, one round trip rather than two: a window
    // closed just after the panel came finds the icon already known shown.
    callWatcher(kWatcherName, "RegisterStatusNotifierItem", g_variant_new("(s)", busName.c_str()),
                nullptr, &parts::registrationAnswered);
    askForHost();
  }

  void forgetWatcher() {
    if (hostSignals) g_dbus_connection_signal_unsubscribe(bus, hostSignals);
    hostSignals = 0;
    watcher.clear();
    registered = false;
    hosted.reset();
  }

  // Once the watcher has taken the icon and said whether a host shows it.
  void update() {
    if (registered && hosted) tell(*hosted, unhosted);
  }

  void registrationAnswered(GVariant* reply, GError* gerr) {
    if (!reply) {
      if (!watcherLeft(gerr)) {
        tell(false, "register with the notification-area host: " + messageOf(gerr));
      }
      return;
    }
    registered = true;
    update();
  }

  void askForHost() {
    callWatcher("org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                G_VARIANT_TYPE("(v)"), &parts::hostAnswered);
  }

  // A watcher that cannot say whether a host shows icons is taken to have
  // none: hiding the window into an icon nobody sees would leave the user
  // without a way back.
  void hostAnswered(GVariant* reply, GError* gerr) {
    if (!reply) {
      if (watcherLeft(gerr)) return;
      hosted = false;
      unhosted = "ask the notification-area host whether it shows icons: " + messageOf(gerr);
    } else {
      g_autoptr(GVariant) value = nullptr;
      g_variant_get(reply, "(v)", &value);
      hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
      unhosted = *hosted ? "" : kNoShower;
    }
    update();
  }

  // The icon's objects go on the bus and it asks for its name.
  static void publish(GDBusConnection* bus, std::unique_ptr<pending> job) {
    parts& p = *job->icon->parts_;
    p.bus = G_DBUS_CONNECTION(g_object_ref(bus));
    GError* gerr = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &gerr);
    if (node) {
      p.itemObject = p.serve(node, kItemInterface, kItemPath, &gerr);
      if (p.itemObject) p.menuObject = p.serve(node, kMenuInterface, kMenuPath, &gerr);
      g_dbus_node_info_unref(node);
    }
    if (!p.menuObject) {
      job->done(fail(
          Error::New("put the notification-area icon on the session bus: " + messageOf(gerr))));
      g_error_free(gerr);
      return;
    }
    p.busName = nextBusName();
    constexpr guint32 kDoNotQueue = 4;
    g_dbus_connection_call(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", p.busName.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nameAnswered, job.release());
  }

  static void nameAnswered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<pending> job(static_cast<pending*>(data));
    parts& p = *job->icon->parts_;
    g_autoptr(GError) gerr = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &gerr);
    constexpr guint32 kPrimaryOwner = 1;
    guint32 answer = 0;
    if (reply) {
      g_variant_get(reply, "(u)", &answer);
      g_variant_unref(reply);
    }
    p.nameOwned = answer == kPrimaryOwner;
    if (job->cancelled()) return;
    if (!p.nameOwned) {
      std::string why = gerr ? messageOf(gerr) : "another program has it";
      job->done(fail(Error::New("own the name " + p.busName + " on the session bus: " + why)));
      return;
    }
    // Hosts that read the menu before it was on the bus read it again.
    g_dbus_connection_emit_signal(p.bus, nullptr, kMenuPath, kMenuInterface, "LayoutUpdated",
                                  g_variant_new("(ui)", kLayoutRevision, kRootId), nullptr);
    p.followWatcher();
    job->done(std::move(job->icon));
  }
};

trayIcon::trayIcon(std::shared_ptr<parts> p) : parts_(std::move(p)) {}

// The icon goes on the bus in steps, each waiting for the bus's answer on
// the main loop: its objects and its name, then its registration with each
// watcher. The calls that change the bus are not cancelled midway, so that
// their answer always says what to undo.
void trayIcon::start(GDBusConnection* bus, GCancellable* cancel, showAction show, action quit,
                     seen shown, ready done) {
  if (!bus) {
    done(fail(Error::New("no session bus")));
    return;
  }
  auto p = std::make_shared<parts>();
  p->show = std::move(show);
  p->quit = std::move(quit);
  p->shown = std::move(shown);
  parts::publish(bus, std::unique_ptr<pending>(
                          new pending{std::move(done), G_CANCELLABLE(g_object_ref(cancel)),
                                      std::unique_ptr<trayIcon>(new trayIcon(std::move(p)))}));
}

void trayIcon::setTrouble(const std::string& text) {
  parts& p = *parts_;
  if (p.trouble == text) return;
  p.trouble = text;
  if (p.bus && p.itemObject) {
    g_dbus_connection_emit_signal(p.bus, nullptr, kItemPath, kItemInterface, "NewToolTip", nullptr,
                                  nullptr);
  }
}

void trayIcon::close() {
  parts& p = *parts_;
  if (!p.bus) return;
  if (p.watcherWatch) g_bus_unwatch_name(p.watcherWatch);
  p.watcherWatch = 0;
  p.forgetWatcher();
  if (p.itemObject) g_dbus_connection_unregister_object(p.bus, p.itemObject);
  if (p.menuObject) g_dbus_connection_unregister_object(p.bus, p.menuObject);
  p.itemObject = p.menuObject = 0;
  if (p.nameOwned) {
    g_dbus_connection_call(p.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", p.busName.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
    p.nameOwned = false;
  }
  g_object_unref(p.bus);
  p.bus = nullptr;
}

trayIcon::~trayIcon() {
  close();
}

}  // namespace ardvale::shell
