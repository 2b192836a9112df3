// The tray icon on a private session bus started by the test, with a small
// StatusNotifierWatcher of the test's own on another connection, read and
// clicked as a notification-area host would. Skipped where dbus-daemon is
// not installed.
#include "shell/linux_companion/tray.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/keyring_session.h"
#include "support/temp_dir.h"

// GLib's worker threads synchronise in ways ThreadSanitizer cannot see from
// the uninstrumented library; only what happens inside GLib is excused.
extern "C" const char* __tsan_default_suppressions() {
  // ThreadSanitizer looks this function up by its exact C name. In the text it returns, a
  // called_from_lib entry ignores what the named library does through intercepted calls, and a
  // race entry drops race reports that have the library in their stack.
  return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\nrace:libglib-2.0.so.0\nrace:libgobject-2.0.so.0\n"
         "race:libgio-2.0.so.0\n";
}

namespace ardvale::shell {
namespace {

using ardvale::testing::KeyringSession;
using ardvale::testing::TempDir;
using namespace std::chrono_literals;
using lines = std::vector<std::string>;

// Compared word for word with the reason the icon gives, so these texts must change together with
// the icon's.
const std::string kNoHost = "no notification-area host (StatusNotifierWatcher) is running";
const std::string kNoShower = "the notification-area watcher has no host to show the icon";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

// Runs the main loop until `done` holds or `limit` has passed.
template <typename Predicate>
bool runUntil(Predicate done, std::chrono::milliseconds limit = 5s) {
  // Iterates without blocking, because a blocking iteration with no event due could sleep past the
  // deadline. The pause of a millisecond keeps the wait from spinning. The condition is tested
  // first, so one that already holds returns true without running the loop at all.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs what the main loop has ready, such as actions queued for later.
void runPending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Prints without type annotations, so a uint32 of 1 shows as "1" and a tuple with it as "(1,)". A
// null value becomes "(none)", which makes a comparison fail with readable output. The value stays
// the caller's to release.
std::string printed(GVariant* value) {
  if (!value) return "(none)";
  g_autofree char* text = g_variant_print(value, FALSE);
  return text;
}

// A call made as a host makes it, answered on this thread's main loop, where
// the icon serves it too. Gives the reply, or null and the error's text.
GVariant* call(GDBusConnection* bus, const std::string& name, const char* path,
               const char* interface, const char* method, GVariant* params,
               std::string* error = nullptr) {
  struct answer {
    GVariant* reply = nullptr;
    std::string error;
    bool arrived = false;
  } got;
  // The call is asynchronous because the icon and the watcher answer on this same thread: a
  // synchronous call would block the loop that has to serve it. A floating params value is
  // consumed by the call, so it must not be used again afterwards.
  g_dbus_connection_call(
      bus, name.c_str(), path, interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& got = *static_cast<answer*>(data);
        GError* gerr = nullptr;
        // Gives either a reply that the caller of call() has to release, or null with the error
        // set.
        got.reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &gerr);
        if (gerr) {
          got.error = gerr->message;
          g_error_free(gerr);
        }
        got.arrived = true;
      },
      &got);
  EXPECT_TRUE(runUntil([&] { return got.arrived; })) << method << " got no answer";
  if (error) *error = got.error;
  return got.reply;
}

bool nameHasOwner(GDBusConnection* bus, const std::string& name) {
  g_autoptr(GVariant) reply =
      call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "NameHasOwner", g_variant_new("(s)", name.c_str()));
  // Stays FALSE when the call itself fails, so a failed query reads the same as a name without an
  // owner.
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply, "(b)", &owned);
  return owned;
}

// The part of a notification-area host that icons register with, with or
// without a host (a panel) registered with it.
class testWatcher {
 public:
  // `host` empty: the watcher cannot say whether a host is registered.
  explicit testWatcher(GDBusConnection* bus, std::optional<bool> host = true)
      : host(host), bus_(bus) {
    // GDBus checks incoming calls and property reads against this description before it runs the
    // handlers below, which therefore need not check the arguments' types.
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "<signal name='StatusNotifierHostUnregistered'/>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The handlers are plain C function pointers, so the lambdas capture nothing; the watcher
    // reaches them as the user data given at registration. The empty third entry means that no
    // property can be written.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto& self = *static_cast<testWatcher*>(data);
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // Recorded before the answer goes out. A test that sees an entry here can therefore not
          // assume that the icon already knows it is registered.
          self.registered.push_back({sender, service});
          // Called while the icon still waits for its answer, which lets a test act in exactly
          // that gap.
          if (self.onRegister) self.onRegister();
          if (self.refuse) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused",
                                                       "not today");
          } else {
            // A null value is sent as an empty tuple, the right reply for a method without output
            // arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError** gerr,
           gpointer data) -> GVariant* {
          auto& self = *static_cast<testWatcher*>(data);
          ++self.hostAsked;
          // An unset host turns the read into a D-Bus error, which is a different answer from
          // false.
          if (!self.host) {
            g_set_error(gerr, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot say");
            return nullptr;
          }
          return g_variant_new_boolean(*self.host);
        },
        nullptr,
        {}};
    // The object is exported before the name is requested, so an icon that reacts to the name
    // appearing finds the object already there.
    object_ = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0],
                                                &vtable, this, nullptr, nullptr);
    // The registration holds its own reference to the interface's description, so the parsed node
    // can go.
    g_dbus_node_info_unref(node);
    g_autoptr(GVariant) reply =
        call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    // A reply of 1 means that this connection became the name's owner.
    EXPECT_EQ(printed(reply), "(1,)");
  }
  // The release is sent without waiting for a reply. A new watcher on the same connection sends
  // its request afterwards, and the bus handles one connection's messages in order, so the name is
  // free again by then.
  ~testWatcher() {
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "ReleaseName",
                           g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // A host registers or leaves: `remaining` says whether any host is left.
  void hostRegistered() { hostSignal("StatusNotifierHostRegistered", true); }
  void hostUnregistered(bool remaining) { hostSignal("StatusNotifierHostUnregistered", remaining); }

  // The sender is the unique name the bus stamped on the call, and the service is what the caller
  // passed as the argument. Tests compare the two with different names of the icon.
  struct registration {
    std::string sender;
    std::string service;
  };
  std::vector<registration> registered;
  // Read at each registration, so it can be set after the watcher is made, as long as that is
  // before the icon registers.
  bool refuse = false;
  std::function<void()> onRegister;
  std::optional<bool> host;
  int hostAsked = 0;  // reads of IsStatusNotifierHostRegistered

 private:
  void hostSignal(const char* name, bool now) {
    // Changed before the signal goes out, so an icon that asks in response to the signal reads the
    // new state.
    host = now;
    // Sent without a destination, so it is broadcast to whoever subscribed. It has no arguments,
    // which is why a listener must ask whether a host is left.
    g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", name, nullptr, nullptr);
  }

  // Borrowed: the fixture owns the connection and has to destroy the watcher before closing it.
  GDBusConnection* bus_;
  guint object_ = 0;
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip the test's body does not run but TearDown still does, so it must cope with
    // connections and a cancellable that were never made.
    if (!KeyringSession::installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    session.emplace(dir.path() / "bus");
    ASSERT_TRUE(session->running());
    // The icon gets a connection of its own, apart from the one shared by the watcher and the
    // host's calls. Its messages then really cross the bus, and its unique name tells it apart.
    iconBus = connect();
    hostBus = connect();
    cancel = g_cancellable_new();
  }
  void TearDown() override {
    // The icon goes first, while its connection and the watcher still work; then whatever both
    // left queued is run before the connections close. The bus itself ends later, when the session
    // member is destroyed.
    icon.reset();
    watcher.reset();
    runPending();
    for (GDBusConnection* bus : {iconBus, hostBus}) {
      if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
    }
    if (cancel) g_object_unref(cancel);
  }

  GDBusConnection* connect() {
    GError* gerr = nullptr;
    // Opens a private connection instead of the shared one that g_bus_get would give, so two calls
    // yield two separate peers. The message-bus flag makes GLib say hello to the bus, which
    // assigns the unique name.
    auto* bus = g_dbus_connection_new_for_address_sync(
        session->address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &gerr);
    EXPECT_TRUE(bus) << (gerr ? gerr->message : "");
    if (gerr) g_error_free(gerr);
    return bus;
  }

  // Starts the icon on `bus` and runs the main loop until `done` is called.
  std::optional<Result<std::unique_ptr<trayIcon>>> start(GDBusConnection* bus) {
    // Two layers with different meanings: an empty optional says that `done` was never called,
    // while a Result holding an error says that it was called without an icon.
    std::optional<Result<std::unique_ptr<trayIcon>>> outcome;
    trayIcon::start(
        bus, cancel,
        [this](const std::string& token) {
          ++shows;
          lastToken = token;
        },
        [this] { ++quits; }, recordShown(),
        [&outcome](Result<std::unique_ptr<trayIcon>> r) { outcome = std::move(r); });
    EXPECT_TRUE(runUntil([&] { return outcome.has_value(); })) << "done was not called";
    return outcome;
  }

  // Starts the icon, keeping it in `icon`; false when there is none.
  bool startIcon() {
    auto outcome = start(iconBus);
    if (!outcome || !*outcome) {
      ADD_FAILURE() << "no icon: " << (outcome ? outcome->error().message() : "no answer");
      return false;
    }
    // The first star opens the optional and the second the Result; both were checked just above.
    icon = std::move(**outcome);
    return true;
  }

  trayIcon::seen recordShown() {
    return [this](bool shown, const std::string& why) {
      // Each change becomes one line of text, so a test can compare the whole history, reasons
      // included, with a single list.
      told.push_back(shown ? "shown" : "not shown: " + why);
    };
  }

  // Runs the main loop until the icon has told `count` changes in all.
  void waitForTold(size_t count) {
    // The count includes changes told earlier in the test. Reaching more than the count passes
    // here too, so tests that must rule out extra changes compare the list or its size afterwards.
    EXPECT_TRUE(runUntil([&] { return told.size() >= count; }))
        << "the icon told " << told.size() << " changes, not " << count;
  }

  // Lets the icon handle what the watcher sent it so far: a host's call
  // reaches the icon after the watcher's earlier answers and signals.
  void settle() {
    // This works because the watcher and this call share one connection, whose messages the bus
    // delivers in order. The title serves only as a marker: once it is answered, the earlier
    // messages have arrived, and runPending handles what they queued.
    g_autoptr(GVariant) title =
        hostCall(g_dbus_connection_get_unique_name(iconBus), "/StatusNotifierItem",
                 "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItem, "Title"));
    EXPECT_TRUE(title);
    runPending();
  }

  // Starts the icon with a watcher and a host running; the icon's bus name.
  std::string startRegistered() {
    // The watcher has to exist before the icon starts; otherwise the first change told would be
    // that no host is running. The result is empty on failure, which callers check before they use
    // the name.
    watcher.emplace(hostBus);
    if (!startIcon()) return {};
    waitForTold(1);
    EXPECT_EQ(told, lines{"shown"});
    EXPECT_EQ(watcher->registered.size(), 1u);
    return watcher->registered.empty() ? std::string() : watcher->registered[0].service;
  }

  GVariant* hostCall(const std::string& name, const char* path, const char* interface,
                     const char* method, GVariant* params, std::string* error = nullptr) {
    return call(hostBus, name, path, interface, method, params, error);
  }

  // Declared before the session, so it is destroyed after it: the bus's files lie in this folder.
  TempDir dir;
  std::optional<KeyringSession> session;
  GDBusConnection* iconBus = nullptr;
  GDBusConnection* hostBus = nullptr;
  GCancellable* cancel = nullptr;
  // Optional so that a test can destroy the watcher and make another, which looks to the icon like
  // a panel that restarts.
  std::optional<testWatcher> watcher;
  std::unique_ptr<trayIcon> icon;
  lines told;  // what the icon said of whether it can be seen
  int shows = 0;
  std::string lastToken;  // the token the last show came with
  int quits = 0;
};

TEST_F(TrayTest, RegistersUnderItsOwnNameAndServesWhatHostsRead) {
  std::string name = startRegistered();
  ASSERT_FALSE(name.empty());
  const std::string prefix = std::string(kItem) + "-" + std::to_string(::getpid()) + "-";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // With process id 4242 the name has to begin with "org.kde.StatusNotifierItem-4242-"; what
  // follows is left open.
  EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
  EXPECT_EQ(watcher->registered[0].sender, g_dbus_connection_get_unique_name(iconBus));
  // Shows that the name passed to the watcher belongs to the icon's connection, so calls that
  // hosts send to it arrive there.
  g_autoptr(GVariant) owner =
      hostCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
               "GetNameOwner", g_variant_new("(s)", name.c_str()));
  EXPECT_EQ(printed(owner), "('" + std::string(g_dbus_connection_get_unique_name(iconBus)) + "',)");

  struct property {
    const char* path;
    const char* interface;
    const char* name;
    // Written as printed() shows it: strings in single quotes, an empty array as [].
    const char* value;
  };
  const property properties[] = {
      {"/StatusNotifierItem", kItem, "Category", "'ApplicationStatus'"},
      {"/StatusNotifierItem", kItem, "Id", "'ardvale-companion'"},
      {"/StatusNotifierItem", kItem, "Title", "'Ardvale Companion'"},
      {"/StatusNotifierItem", kItem, "Status", "'Active'"},
      {"/StatusNotifierItem", kItem, "IconName", "'ardvale-companion'"},
      {"/StatusNotifierItem", kItem, "ToolTip", "('', [], 'Ardvale Companion', '')"},
      {"/StatusNotifierItem", kItem, "ItemIsMenu", "false"},
      {"/StatusNotifierItem", kItem, "Menu", "'/MenuBar'"},
      {"/MenuBar", kMenu, "Version", "3"},
      {"/MenuBar", kMenu, "TextDirection", "'ltr'"},
      {"/MenuBar", kMenu, "Status", "'normal'"},
      {"/MenuBar", kMenu, "IconThemePath", "[]"},
  };
  for (const char* interface : {kItem, kMenu}) {
    // Compared as text, because comparing the pointers would not compare the names.
    const char* path = std::string_view(interface) == kItem ? "/StatusNotifierItem" : "/MenuBar";
    g_autoptr(GVariant) all = hostCall(name, path, "org.freedesktop.DBus.Properties", "GetAll",
                                       g_variant_new("(s)", interface));
    ASSERT_TRUE(all) << interface;
    g_autoptr(GVariant) values = g_variant_get_child_value(all, 0);
    for (const property& p : properties) {
      if (std::string_view(p.interface) != interface) continue;
      // The lookup takes the value out of its variant box. A missing property gives null and
      // prints as "(none)", so the check fails and names the property.
      g_autoptr(GVariant) value = g_variant_lookup_value(values, p.name, nullptr);
      EXPECT_EQ(printed(value), p.value) << interface << " " << p.name;
    }
  }
}

TEST_F(TrayTest, MenuHasShowThenQuit) {
  std::string name = startRegistered();
  ASSERT_FALSE(name.empty());

  // The whole menu, as a host reads it first.
  g_autoptr(GVariant) layout =
      hostCall(name, "/MenuBar", kMenu, "GetLayout", g_variant_new_parsed("(0, -1, @as [])"));
  ASSERT_TRUE(layout);
  // The reply is a revision followed by the root entry, hence child 1. An entry is in turn a
  // triple of id, properties and children.
  g_autoptr(GVariant) root = g_variant_get_child_value(layout, 1);
  // Starts at a value other than the expected 0, so an id that was never read cannot pass.
  gint32 rootId = -1;
  g_variant_get_child(root, 0, "i", &rootId);
  EXPECT_EQ(rootId, 0);
  g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 2u);
  const std::pair<gint32, std::string> expected[] = {{1, "'Show Ardvale Companion'"},
                                                     {2, "'Quit'"}};
  for (gsize i = 0; i < 2; ++i) {
    g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
    // Children are an array of variants, so each one has to be unboxed before its id and
    // properties can be reached.
    g_autoptr(GVariant) child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    EXPECT_EQ(id, expected[i].first);
    g_autoptr(GVariant) props = g_variant_get_child_value(child, 1);
    auto prop = [&](const char* key) {
      g_autoptr(GVariant) value = g_variant_lookup_value(props, key, nullptr);
      return printed(value);
    };
    EXPECT_EQ(prop("label"), expected[i].second);
    EXPECT_EQ(prop("type"), "'standard'");
    EXPECT_EQ(prop("enabled"), "true");
    EXPECT_EQ(prop("visible"), "true");
  }

  // What hosts ask for afterwards, with only the properties they name.
  struct query {
    const char* method;
    // A floating value that its call consumes, so each row can be sent only once.
    GVariant* params;
    const char* reply;  // null: refused
  };
  // The "^as" format reads a C array of strings up to its null entry.
  const char* label[] = {"label", nullptr};
  const char* labelAndEnabled[] = {"label", "enabled", nullptr};
  // The second layout argument is the depth: 1 gives the root with its entries, 0 the root alone,
  // and -1 no limit. A group query for [2, 9, 1] leaves out the unknown 9 and keeps the order
  // asked for, while a query for entry 9 alone is refused.
  const query queries[] = {
      {"GetLayout", g_variant_new("(ii^as)", 0, 1, label),
       "(1, (0, {}, [<(1, {'label': <'Show Ardvale Companion'>}, @av [])>, "
       "<(2, {'label': <'Quit'>}, @av [])>]))"},
      {"GetLayout", g_variant_new("(ii^as)", 2, -1, label), "(1, (2, {'label': <'Quit'>}, []))"},
      {"GetLayout", g_variant_new("(ii^as)", 0, 0, label), "(1, (0, {}, []))"},
      {"GetGroupProperties",
       g_variant_new("(@ai^as)", g_variant_new_parsed("[2, 9, 1]"), labelAndEnabled),
       "([(2, {'label': <'Quit'>, 'enabled': <true>}), "
       "(1, {'label': <'Show Ardvale Companion'>, 'enabled': <true>})],)"},
      {"GetProperty", g_variant_new("(is)", 1, "label"), "(<'Show Ardvale Companion'>,)"},
      {"AboutToShow", g_variant_new("(i)", 0), "(false,)"},
      {"AboutToShowGroup", g_variant_new_parsed("([0, 1],)"), "([], [])"},
      {"GetLayout", g_variant_new_parsed("(9, -1, @as [])"), nullptr},
      {"GetProperty", g_variant_new("(is)", 9, "label"), nullptr},
      {"GetProperty", g_variant_new("(is)", 1, "colour"), nullptr},
  };
  for (const query& q : queries) {
    std::string error;
    g_autoptr(GVariant) reply = hostCall(name, "/MenuBar", kMenu, q.method, q.params, &error);
    if (q.reply) {
      EXPECT_EQ(printed(reply), q.reply) << q.method << ": " << error;
    } else {
      EXPECT_FALSE(reply) << q.method << " answered " << printed(reply);
    }
  }
}

TEST_F(TrayTest, ClicksRunTheirActionsOnceAnswered) {
  std::string name = startRegistered();
  ASSERT_FALSE(name.empty());
  struct click {
    const char* what;
    const char* path;
    const char* interface;
    const char* method;
    GVariant* params;
    bool answered;
    // How many times this one click should run the action, not a running total.
    int shows;
    int quits;
  };
  // An event can be answered without any action, as hovering is. In a group, the unknown entry 9
  // does not keep the click on entry 2 from quitting, whereas a single event for entry 9 is
  // refused.
  const click clicks[] = {
      {"Show", "/MenuBar", kMenu, "Event", g_variant_new_parsed("(1, 'clicked', <0>, uint32 0)"),
       true, 1, 0},
      {"Quit", "/MenuBar", kMenu, "Event", g_variant_new_parsed("(2, 'clicked', <0>, uint32 0)"),
       true, 0, 1},
      {"hovering Quit", "/MenuBar", kMenu, "Event",
       g_variant_new_parsed("(2, 'hovered', <0>, uint32 0)"), true, 0, 0},
      {"an entry that does not exist", "/MenuBar", kMenu, "Event",
       g_variant_new_parsed("(9, 'clicked', <0>, uint32 0)"), false, 0, 0},
      {"a group with Quit and an unknown entry", "/MenuBar", kMenu, "EventGroup",
       g_variant_new_parsed("([(9, 'clicked', <0>, uint32 0), (2, 'clicked', <0>, 0)],)"), true, 0,
       1},
      {"a left click on the icon", "/StatusNotifierItem", kItem, "Activate",
       g_variant_new("(ii)", 10, 10), true, 1, 0},
      {"a middle click on the icon", "/StatusNotifierItem", kItem, "SecondaryActivate",
       g_variant_new("(ii)", 10, 10), true, 1, 0},
      {"a right click on the icon", "/StatusNotifierItem", kItem, "ContextMenu",
       g_variant_new("(ii)", 10, 10), true, 0, 0},
      {"scrolling over the icon", "/StatusNotifierItem", kItem, "Scroll",
       g_variant_new("(is)", 120, "vertical"), true, 0, 0},
  };
  for (const click& c : clicks) {
    shows = quits = 0;
    std::string error;
    g_autoptr(GVariant) reply = hostCall(name, c.path, c.interface, c.method, c.params, &error);
    EXPECT_EQ(reply != nullptr, c.answered) << c.what << ": " << error;
    // The icon answers first and queues its action for later, so the reply alone does not mean
    // that the action has run.
    runPending();
    EXPECT_EQ(shows, c.shows) << c.what;
    EXPECT_EQ(quits, c.quits) << c.what;
  }

  // A host that gives an activation token before the click it reports: the
  // show gets it, once.
  for (const char* method : {"Activate", "SecondaryActivate"}) {
    g_autoptr(GVariant) given =
        hostCall(name, "/StatusNotifierItem", kItem, "ProvideXdgActivationToken",
                 g_variant_new("(s)", "kde-token-7"), nullptr);
    ASSERT_TRUE(given) << method;
    // Clicks twice after a single token: the first show must carry it and the second must come
    // with an empty one, since the first used it up.
    for (const char* expected : {"kde-token-7", ""}) {
      g_autoptr(GVariant) clicked = hostCall(name, "/StatusNotifierItem", kItem, method,
                                             g_variant_new("(ii)", 10, 10), nullptr);
      runPending();
      EXPECT_EQ(lastToken, expected) << method;
    }
  }
}

TEST_F(TrayTest, WithoutABusDoneGetsWhy) {
  auto noBus = start(nullptr);
  // Needs both parts: `done` was called, and what it got is an error.
  ASSERT_TRUE(noBus && !*noBus);
  EXPECT_EQ(noBus->error().message(), "no session bus");
  EXPECT_TRUE(told.empty());
}

// A panel may start after the program, and leave while its watcher stays:
// the icon is shown only while a watcher has it and a host is registered.
TEST_F(TrayTest, FollowsTheWatcherAndItsHosts) {
  // Starting succeeds without any watcher; its absence is told as a change, not returned as an
  // error.
  ASSERT_TRUE(startIcon());
  waitForTold(1);
  EXPECT_EQ(told, lines{"not shown: " + kNoHost});

  watcher.emplace(hostBus, false);
  // The icon asks for hosts only after it has registered, so once the question is seen the
  // registration can be checked without a further wait.
  ASSERT_TRUE(runUntil([&] { return watcher->hostAsked == 1; }))
      << "a watcher that came later was not asked for its hosts";
  ASSERT_EQ(watcher->registered.size(), 1u);
  EXPECT_EQ(watcher->registered[0].sender, g_dbus_connection_get_unique_name(iconBus));
  // Gives the answer "no host" time to arrive. The icon was unseen before and still is, so nothing
  // new may be told.
  settle();
  EXPECT_EQ(told.size(), 1u) << "a watcher without a host showed the icon";

  watcher->hostRegistered();
  waitForTold(2);
  EXPECT_EQ(told.back(), "shown");

  // One host of two leaves: the signal does not say so, the watcher does.
  watcher->hostUnregistered(true);
  // The third read: one followed the registration, one the host that registered, and this one the
  // host that left.
  ASSERT_TRUE(runUntil([&] { return watcher->hostAsked == 3; }));
  settle();
  EXPECT_EQ(told.size(), 2u) << told.back();

  watcher->hostUnregistered(false);
  waitForTold(3);
  EXPECT_EQ(told.back(), "not shown: " + kNoShower);

  // A watcher that restarts with its host, then leaves.
  watcher.reset();
  watcher.emplace(hostBus);
  // Only one more change is expected. The icon was already unseen when the old watcher left, so
  // that departure tells nothing, and the next entry is "shown".
  waitForTold(4);
  EXPECT_EQ(told.back(), "shown");
  EXPECT_EQ(watcher->registered.size(), 1u);
  watcher.reset();
  waitForTold(5);
  EXPECT_EQ(told.back(), "not shown: " + kNoHost);
  // Waits once more so that a surplus report would be in the list before its exact size is
  // checked.
  settle();
  EXPECT_EQ(told.size(), 5u) << told.back();
}

// A watcher that refuses the icon, or cannot say whether a host shows it,
// leaves it unseen, and the icon stays on the bus for the next watcher.
TEST_F(TrayTest, AWatcherThatRefusesOrCannotSayShowsNothing) {
  struct kind {
    const char* what;
    bool refuse;
    std::optional<bool> host;
    // Names the step that failed, followed by the watcher's own message without the D-Bus error's
    // name.
    std::string why;
  };
  // The watcher that refuses does have a host, so the refusal alone must keep the icon unseen.
  const kind kinds[] = {
      {"refuses", true, true, "register with the notification-area host: not today"},
      {"cannot say", false, std::nullopt,
       "ask the notification-area host whether it shows icons: cannot say"},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.what);
    // Clears away the previous round: the old icon must not register with the new watcher, and
    // waitForTold counts from zero again.
    icon.reset();
    watcher.reset();
    told.clear();
    watcher.emplace(hostBus, k.host);
    watcher->refuse = k.refuse;
    ASSERT_TRUE(startIcon());
    waitForTold(1);
    EXPECT_EQ(told, lines{"not shown: " + k.why});

    watcher.reset();
    // The icon is not started again: the same one has to notice the new watcher and register with
    // it.
    watcher.emplace(hostBus);
    waitForTold(2);
    EXPECT_EQ(told, (lines{"not shown: " + k.why, "shown"}));
  }
}

TEST_F(TrayTest, CloseTakesTheIconOffTheBus) {
  std::string name = startRegistered();
  ASSERT_FALSE(name.empty());
  // The unique name stays valid after the icon gives up its own name, so the calls below still
  // reach the connection and test the objects, not the name.
  std::string owner = g_dbus_connection_get_unique_name(iconBus);
  for (const char* path : {"/StatusNotifierItem", "/MenuBar"}) {
    g_autoptr(GVariant) before =
        hostCall(owner, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
    ASSERT_TRUE(before);
  }

  icon->close();
  // Giving up the name takes a round trip to the bus, so its absence is polled for instead of
  // checked at once.
  EXPECT_TRUE(runUntil([&] { return !nameHasOwner(hostBus, name); }))
      << "the icon's name stayed on the bus";
  for (const char* path : {"/StatusNotifierItem", "/MenuBar"}) {
    std::string error;
    g_autoptr(GVariant) after = hostCall(owner, path, "org.freedesktop.DBus.Properties", "GetAll",
                                         g_variant_new("(s)", kItem), &error);
    EXPECT_FALSE(after) << path << " is still served";
  }
  icon.reset();  // closing twice is harmless
}

TEST_F(TrayTest, RegistersAgainWithAHostThatRestarts) {
  std::string name = startRegistered();
  ASSERT_FALSE(name.empty());
  watcher.reset();
  watcher.emplace(hostBus);
  // The new watcher starts with an empty list, so an entry in it can only come from a fresh
  // registration.
  ASSERT_TRUE(runUntil([&] { return !watcher->registered.empty(); }))
      << "the icon did not register with the new watcher";
  // The icon keeps its bus name across the restart and registers under it again.
  EXPECT_EQ(watcher->registered[0].service, name);
  waitForTold(3);
  EXPECT_EQ(told, (lines{"shown", "not shown: " + kNoHost, "shown"}));
  // The condition never holds, so this simply runs the loop for 100 ms, time in which a second
  // registration would show up.
  runUntil([] { return false; }, 100ms);
  EXPECT_EQ(watcher->registered.size(), 1u);
}

// Once the program is shutting down, an icon on its way never reaches `done`
// and leaves nothing behind; a closed icon tells nothing more, even of an
// answer already on its way.
TEST_F(TrayTest, CancelledOrClosedOnItsWayTellsNothing) {
  auto iconNames = [this] {
    g_autoptr(GVariant) reply = call(hostBus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "ListNames", nullptr);
    // This format allocates only the array, while the strings belong to the reply. The array is
    // therefore freed on its own, and the names are copied before the reply goes. Without a reply
    // the pointer stays null and the loop below does not run.
    g_autofree const char** names = nullptr;
    if (reply) g_variant_get(reply, "(^a&s)", &names);
    lines found;
    for (const char** n = names; n && *n; ++n) {
      if (std::string_view(*n).rfind(kItem, 0) == 0) found.push_back(*n);
    }
    return found;
  };
  watcher.emplace(hostBus);
  bool called = false;
  trayIcon::start(
      iconBus, cancel, [](const std::string&) {}, [] {}, recordShown(),
      [&called](Result<std::unique_ptr<trayIcon>>) { called = true; });
  // Cancelled before the main loop has run again, so the start cannot have finished and `done`
  // must stay uncalled.
  g_cancellable_cancel(cancel);
  // The answer to the name's request arrives and the icon leaves.
  EXPECT_TRUE(runUntil([&] { return iconNames().empty(); }, 1s)) << "the icon's name stayed";
  EXPECT_FALSE(called);
  EXPECT_TRUE(watcher->registered.empty());

  // Makes the cancellable usable again; the second half would otherwise start out cancelled.
  g_cancellable_reset(cancel);
  // Closes the icon inside the watcher's handler, before the watcher answers, so that answer
  // travels to an icon that is already closed.
  watcher->onRegister = [this] {
    if (icon) icon->close();
  };
  ASSERT_TRUE(startIcon());
  ASSERT_TRUE(runUntil([&] { return !watcher->registered.empty(); }));
  EXPECT_TRUE(runUntil([&] { return iconNames().empty(); })) << "the icon's name stayed";
  // Leaves the late answer time to arrive, since a report caused by it would come only now.
  runUntil([] { return false; }, 200ms);
  // The message is evaluated only if the check fails, so told[0] is read only when there is an
  // entry.
  EXPECT_TRUE(told.empty()) << told[0];
}

}  // namespace
}  // namespace ardvale::shell
