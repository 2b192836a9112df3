// The token key in a real Secret Service keyring: gnome-keyring on a private
// session bus, and gcr's prompter on a headless display where the keyring
// must ask the user, all started and ended by the test. Skipped where the
// programs are not installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/test_config_home.h"
#include "platform/token_protection.h"
#include "support/keyring_session.h"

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

using ardvale::testing::KeyringSession;
using ardvale::testing::TestConfigHome;
using namespace std::chrono_literals;

const std::string kMissing = "the key that protects saved credentials is missing";
const std::string kUnreachable = "the desktop's keyring could not be reached";

class TokenKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"}) {
      if (!KeyringSession::installed(program)) GTEST_SKIP() << program << " is not installed";
    }
    session.emplace(home.root() / "session");
    ASSERT_TRUE(session->running());
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
  }
  void TearDown() override { setKeyringWaits({}); }

  // Seals a token with a key kept in a running keyring.
  crypto::Bytes sealInKeyring(const char* token) {
    EXPECT_TRUE(session->startKeyring());
    auto blob = protectBytes(token);
    EXPECT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(tokenKeyStore(), TokenKeyStore::keyring);
    return blob.value_or(crypto::Bytes{});
  }

  TestConfigHome home;  // no key file; the session's bus is set in SetUp
  std::optional<KeyringSession> session;
};

TEST_F(TokenKeyring, KeyLivesInTheKeyringWhenOneIsReachable) {
  auto blob = sealInKeyring("av_keyring-token");
  EXPECT_FALSE(std::filesystem::exists(home.keyFile()));
  EXPECT_EQ(unprotectBytes(blob).value(), "av_keyring-token");
  // The same key serves later seals.
  EXPECT_EQ(unprotectBytes(protectBytes("again").value()).value(), "again");

  // Without a bus the key is out of reach and not asked for.
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto unreachable = unprotectBytes(blob);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), kMissing);

  // A link made meanwhile without the bus is sealed with a key file; back
  // on the desktop both kinds of saved link open.
  auto headless = protectBytes("av_sealed-without-a-bus");
  ASSERT_TRUE(headless) << headless.error().message();
  ASSERT_TRUE(std::filesystem::exists(home.keyFile()));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session->address().c_str(), 1);
  EXPECT_EQ(unprotectBytes(*headless).value(), "av_sealed-without-a-bus");
  EXPECT_EQ(unprotectBytes(blob).value(), "av_keyring-token");
}

// A keyring that holds no key says so; nothing is waited for.
TEST_F(TokenKeyring, AKeyringWithoutTheKeyReadsAsMissing) {
  ASSERT_TRUE(session->startKeyring());
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::none);
  auto missing = unprotectBytes(crypto::Bytes(64, 7));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kMissing);
}

// Signed in before the keyring is up: the key is waited for and not taken for
// missing. A link made while the bus has no Secret Service at all (a desktop
// without a keyring) is sealed with the key file, as without a bus.
TEST_F(TokenKeyring, AKeyringThatIsNotUpYetIsWaitedForAndThenReportedUnreachable) {
  auto blob = sealInKeyring("av_early-start");
  ASSERT_TRUE(session->stopKeyring());

  setKeyringWaits({.ready = 1s, .retryPause = 100ms, .prompt = kKeyringPromptWait});
  auto unreachable = unprotectBytes(blob);
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with(kUnreachable + ": "))
      << unreachable.error().message();
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::none);
  EXPECT_FALSE(std::filesystem::exists(home.keyFile()));

  auto sealedWithoutKeyring = protectBytes("av_new");
  ASSERT_TRUE(sealedWithoutKeyring) << sealedWithoutKeyring.error().message();
  EXPECT_TRUE(std::filesystem::exists(home.keyFile()));
  EXPECT_EQ(unprotectBytes(*sealedWithoutKeyring).value(), "av_new");

  // The keyring comes up within the wait: the token sealed in it opens too.
  setKeyringWaits({.ready = 20s, .retryPause = 100ms, .prompt = kKeyringPromptWait});
  std::thread late([&] {
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(session->startKeyring());
  });
  auto opened = unprotectBytes(blob);
  late.join();
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "av_early-start");
}

// Where the keyring must ask the user, nobody answers here: the call gives up
// at the prompt wait with an error that says so, tells its watcher that the
// keyring was asking and then that it stopped, and makes no key file. (One
// bus for both cases: a question given up leaves libsecret holding on to the
// bus connection it was asked on.)
TEST_F(TokenKeyring, AKeyringThatAsksIsWaitedForBoundedAndReported) {
  if (!KeyringSession::prompterInstalled()) GTEST_SKIP() << "Xvfb or gcr-prompter is not installed";
  setKeyringWaits({.ready = kKeyringReadyWait, .retryPause = 100ms, .prompt = 2s});
  struct Case {
    const char* name;
    std::function<Error()> run;  // sets the keyring up, then saves or reads a token
  };
  const Case cases[] = {
      {"no keyring yet: storing the first key asks to make one",
       [&] {
         EXPECT_TRUE(session->startKeyring(false));
         EXPECT_TRUE(session->startPrompter());
         return protectBytes("av_first-link").error();
       }},
      {"a locked keyring: reading the key asks to unlock it",
       [&] {
         EXPECT_TRUE(session->stopKeyring());
         auto blob = sealInKeyring("av_locked");
         EXPECT_TRUE(session->lockLoginKeyring());
         EXPECT_TRUE(session->startPrompter());
         return unprotectBytes(blob).error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bool> asking;
    KeyringPromptWatch watch([&](bool now) { asking.push_back(now); });
    Error failure = c.run();
    EXPECT_EQ(failure.message(),
              "the desktop's keyring asked to be unlocked and got no answer within 2 seconds");
    EXPECT_EQ(asking, (std::vector<bool>{true, false}));
    EXPECT_FALSE(std::filesystem::exists(home.keyFile()));
  }
}

}  // namespace
}  // namespace ardvale::platform
