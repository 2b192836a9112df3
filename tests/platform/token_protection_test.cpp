/*
 * Seals short tokens and opens them again with no session bus in reach, so that the key has to
 * come from a file in a throw-away home. Each test builds its TestConfigHome before anything else,
 * because the constructor clears the bus address and moves the configuration folder that the key
 * file lives in. The last test turns to how that folder is chosen from the environment.
 */
#include "platform/token_protection.h"

#include <gtest/gtest.h>

#include "platform/config_dir.h"
#include "platform/test_config_home.h"

namespace ardvale::platform {
namespace {

using ardvale::testing::modeOf;
using ardvale::testing::TestConfigHome;

TEST(TokenProtection, SealsWithAKeyFileWhenNoKeyringIsReachable) {
  TestConfigHome home;
  // No key exists yet, and asking does not make one: the first protectBytes below does, which is
  // why the answer then changes to keyFile.
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::none);
  auto blob = protectBytes("av_secret-token");
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::keyFile);
  EXPECT_STREQ(tokenKeyStoreName(tokenKeyStore()), "key file");
  EXPECT_EQ(modeOf(home.keyFile()), 0600u);
  EXPECT_EQ(modeOf(home.appDir()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(home.keyFile()), 32u);

  std::string sealed(blob->begin(), blob->end());
  EXPECT_EQ(sealed.find("av_secret-token"), std::string::npos);
  EXPECT_EQ(unprotectBytes(*blob).value(), "av_secret-token");

  // A fresh nonce each time, the same key.
  auto again = protectBytes("av_secret-token");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_EQ(unprotectBytes(*again).value(), "av_secret-token");
  // An empty token is a valid one: it is sealed and opens as empty text, not as an error.
  EXPECT_EQ(unprotectBytes(protectBytes("").value()).value(), "");
}

// A bus address that leads nowhere (a stale variable) holds no keyring: after
// the short wait for one, a new link is sealed with the key file.
TEST(TokenProtection, ABusThatCannotBeJoinedSealsWithAKeyFile) {
  TestConfigHome home;
  setKeyringWaits({.ready = std::chrono::milliseconds(300),
                   .retryPause = std::chrono::milliseconds(100),
                   .prompt = kKeyringPromptWait});
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home.root() / "no-bus").string()).c_str(),
           1);
  auto blob = protectBytes("av_stale-bus");
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The waits are put back before the first ASSERT, which would leave the test at once on failure
  // and keep the 300 ms wait in force for later tests.
  setKeyringWaits({});
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_TRUE(std::filesystem::exists(home.keyFile()));
  EXPECT_EQ(unprotectBytes(*blob).value(), "av_stale-bus");
}

TEST(TokenProtection, RefusesAlteredBlobsAndOtherKeys) {
  TestConfigHome home;
  auto blob = protectBytes("av_token").value();

  // One changed bit in the last byte is enough for a refusal, and so is a blob cut to 20 bytes.
  auto flipped = blob;
  flipped.back() ^= 1;
  EXPECT_FALSE(unprotectBytes(flipped));
  EXPECT_FALSE(unprotectBytes(std::span(blob).first(20)));

  // Another user's key (here: a replaced key file) cannot open it.
  std::filesystem::remove(home.keyFile());
  // This seal puts a new key in place. Without it the next call would report a missing key, as it
  // does further down, and not a key that does not fit.
  ASSERT_TRUE(protectBytes("makes a new key"));
  auto other = unprotectBytes(blob);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "saved credential does not open with this user's key");

  std::filesystem::remove(home.keyFile());
  auto missing = unprotectBytes(blob);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the key that protects saved credentials is missing");
  EXPECT_EQ(tokenKeyStore(), TokenKeyStore::none);  // asking created nothing

  // Five bytes stand where a 32-byte key belongs. Sealing then fails and does not go on with a
  // fresh key.
  TestConfigHome::write(home.keyFile(), "short");
  auto damaged = protectBytes("x");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("is damaged"), std::string::npos);
}

TEST(ConfigDir, FollowsXdgRules) {
  TestConfigHome home;
  EXPECT_EQ(appConfigDir().value(), home.appDir());
  // The rules themselves, without the test home's hook.
  overrideUserConfigDir({});
  // HOME is not among the variables that TestConfigHome restores, so it is put back by hand at the
  // end. The text is copied because a later setenv may invalidate the pointer from getenv.
  std::string savedHome = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(userConfigDir().value(), "/home/someone/.config");
  ::unsetenv("HOME");
  // XDG_CONFIG_HOME still holds the relative path here. It does not count as a fallback even when
  // HOME is gone.
  auto none = userConfigDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "$XDG_CONFIG_HOME and $HOME are not defined");
  ::setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
}  // namespace ardvale::platform
