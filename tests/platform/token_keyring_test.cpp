// The token key in a real Secret Service keyring: a private session bus with
// gnome-keyring on it, both started and ended by the test. Skipped where the
// programs are not installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/test_config_home.h"
#include "platform/token_protection.h"

// GLib's worker threads synchronise in ways ThreadSanitizer cannot see from
// the uninstrumented library; only what happens inside GLib is excused.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so.0\ncalled_from_lib:libgobject-2.0.so.0\n"
         "called_from_lib:libgio-2.0.so.0\ncalled_from_lib:libsecret-1.so.0\n"
         "race:libglib-2.0.so.0\nrace:libgobject-2.0.so.0\nrace:libgio-2.0.so.0\n"
         "race:libsecret-1.so.0\n";
}

namespace ardvale::platform {
namespace {

using ardvale::testing::TestConfigHome;
using namespace std::chrono_literals;

// A session bus of the test's own, without service activation, so that
// nothing on it starts by itself.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\""
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    std::string command = "dbus-daemon --config-file=" + (dir / "bus.conf").string() +
                          " --fork --print-address=1 --print-pid=1 > " + (dir / "bus.out").string();
    if (std::system(command.c_str()) != 0) return;
    std::ifstream out(dir / "bus.out");
    std::getline(out, address_);
    out >> pid_;
  }
  ~PrivateBus() {
    if (keyringPid_ > 0) ::kill(keyringPid_, SIGTERM);
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  bool running() const { return pid_ > 0 && !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts gnome-keyring's Secret Service on this bus with an unlocked login
  // keyring; true once it answers.
  bool startKeyring() {
    std::string pidFile = (dir_ / "keyring.pid").string();
    std::string command = "(printf test-password | DBUS_SESSION_BUS_ADDRESS='" + address_ +
                          "' gnome-keyring-daemon --foreground --unlock --components=secrets"
                          " > /dev/null 2>&1 & echo $! > " +
                          pidFile + ")";
    if (std::system(command.c_str()) != 0) return false;
    std::ifstream(pidFile) >> keyringPid_;
    std::string probe = "DBUS_SESSION_BUS_ADDRESS='" + address_ +
                        "' dbus-send --session --print-reply --dest=org.freedesktop.DBus / "
                        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets "
                        "2>/dev/null | grep -q 'boolean true'";
    for (int i = 0; i < 100; ++i) {
      if (std::system(probe.c_str()) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

 private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = 0;
  pid_t keyringPid_ = 0;
};

bool installed(const char* program) {
  return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(TokenKeyring, ABusWithoutSecretServiceFallsBackToTheKeyFile) {
  if (!installed("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  TestConfigHome home;
  PrivateBus bus(home.root() / "bus");
  ASSERT_TRUE(bus.running());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  auto blob = protectBytes("av_token");
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::keyFile);
  EXPECT_EQ(unprotectBytes(*blob).value(), "av_token");
}

TEST(TokenKeyring, KeyLivesInTheKeyringWhenOneIsReachable) {
  if (!installed("dbus-daemon") || !installed("gnome-keyring-daemon") || !installed("dbus-send")) {
    GTEST_SKIP() << "dbus-daemon, dbus-send or gnome-keyring-daemon is not installed";
  }
  TestConfigHome home;
  // gnome-keyring keeps its keyrings under $XDG_DATA_HOME.
  std::string savedHome = ::getenv("HOME") ? ::getenv("HOME") : "";
  const char* savedData = ::getenv("XDG_DATA_HOME");
  std::string savedDataText = savedData ? savedData : "";
  ::setenv("HOME", home.root().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.root() / "data").c_str(), 1);
  {
    PrivateBus bus(home.root() / "bus");
    ASSERT_TRUE(bus.running());
    ASSERT_TRUE(bus.startKeyring());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

    auto blob = protectBytes("av_keyring-token");
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(tokenKeyStore(), TokenKeyStore::keyring);
    EXPECT_FALSE(std::filesystem::exists(home.keyFile()));
    EXPECT_EQ(unprotectBytes(*blob).value(), "av_keyring-token");
    // The same key serves later seals.
    EXPECT_EQ(unprotectBytes(protectBytes("again").value()).value(), "again");

    // Without the bus the key is out of reach.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    auto unreachable = unprotectBytes(*blob);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "the key that protects saved credentials is missing");

    // A link made meanwhile without the bus is sealed with a key file; back
    // on the desktop both kinds of saved link open.
    auto headless = protectBytes("av_sealed-without-a-bus");
    ASSERT_TRUE(headless) << headless.error().message();
    ASSERT_TRUE(std::filesystem::exists(home.keyFile()));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    EXPECT_EQ(unprotectBytes(*headless).value(), "av_sealed-without-a-bus");
    EXPECT_EQ(unprotectBytes(*blob).value(), "av_keyring-token");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::setenv("HOME", savedHome.c_str(), 1);
  if (savedData) {
    ::setenv("XDG_DATA_HOME", savedDataText.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace ardvale::platform
