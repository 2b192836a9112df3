/*
 * Checks how the configuration is saved to and loaded from companion.json on disk, with the
 * account token stored in protected form. Save takes an optional mask of members: without one it
 * writes the whole configuration, with one it merges the named members into what the file holds.
 * It returns an Error that is true on failure, so ASSERT_FALSE around a save means it worked,
 * while a LoadConfig result is true on success. Later tests run saves from several threads and
 * from two processes, to show that such a merge loses no other writer's change.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "platform/test_config_home.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/token_protection.h"
#include "support/environment.h"
#include "support/player_names.h"

namespace ardvale::config {
namespace {

using ardvale::testing::modeOf;
using ardvale::testing::TestConfigHome;

// Theme stays empty and both switches keep their default of false. Passing an empty token gives a
// configuration that is not logged in and needs no protection when saved.
Config linked(std::string baseURL, std::string token, std::string region = "") {
  Config cfg;
  cfg.BaseURL = std::move(baseURL);
  cfg.Token = std::move(token);
  cfg.Region = std::move(region);
  return cfg;
}

// GoogleTest builds a new fixture object for every test, so home is made afresh and a file or key
// damaged by one test is not carried into the next.
class ConfigStore : public ::testing::Test {
 protected:
  std::string fileText() const { return TestConfigHome::read(home.configFile()); }
  void writeFile(const std::string& text) const { TestConfigHome::write(home.configFile(), text); }

  TestConfigHome home;
};

// A missing file is the normal state of a new computer: the load succeeds with defaults instead of
// returning an error.
TEST_F(ConfigStore, MissingFileLoadsEmpty) {
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->BaseURL, "");
  EXPECT_EQ(cfg->Token, "");
  EXPECT_FALSE(cfg->StartWithWindows);
  EXPECT_FALSE(cfg->LoggedIn());
  EXPECT_FALSE(std::filesystem::exists(home.appDir()));  // loading creates nothing
}

TEST_F(ConfigStore, WritesTheExactLayout) {
  struct Case {
    Config cfg;
    std::string file;
  };
  // base_url and region are written even when empty. An empty theme, a false switch and an empty
  // token are left out altogether. The text has two-space indents and no newline at the end, and
  // it is compared byte for byte.
  const Case cases[] = {
      {Config{}, "{\n  \"base_url\": \"\",\n  \"region\": \"\"\n}"},
      {Config{"https://ardvale.example", "", "europe", "dark", true, true},
       "{\n  \"base_url\": \"https://ardvale.example\",\n  \"region\": \"europe\",\n"
       "  \"theme\": \"dark\",\n  \"start_with_windows\": true,\n  \"close_to_tray\": true\n}"},
      {Config{"http://127.0.0.1:8080/api", "", "", "", false, true},
       "{\n  \"base_url\": \"http://127.0.0.1:8080/api\",\n  \"region\": \"\",\n"
       "  \"close_to_tray\": true\n}"},
  };
  for (const auto& c : cases) {
    // A save without a mask replaces the whole document. The third case therefore also shows that
    // the theme and start_with_windows saved by the second one are gone.
    ASSERT_FALSE(c.cfg.Save());
    EXPECT_EQ(fileText(), c.file);
  }
  // Where the system has file modes, the folder and the file must be open to their owner alone.
  if (test::filesHaveModes()) {
    EXPECT_EQ(modeOf(home.appDir()), 0700u);
    EXPECT_EQ(modeOf(home.configFile()), 0600u);
  }
}

TEST_F(ConfigStore, TokenIsStoredProtectedAndReadBack) {
  Config cfg{"https://ardvale.example", "av_0123456789abcdef", "west", "", false, false};
  ASSERT_FALSE(cfg.Save());
  std::string text = fileText();
  EXPECT_EQ(text.find("av_0123456789abcdef"), std::string::npos);
  auto doc = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto& [key, value] : doc.items()) keys.push_back(key);
  // nlohmann::json keeps object members sorted by name, so this compares which members exist, not
  // their order in the file. The empty theme and the two false switches must be absent.
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "protected_token", "region"}));
  std::string sealed = doc["protected_token"];
  EXPECT_TRUE(sealed.starts_with("dpapi:"));
  // The Base64 after the prefix is written without padding, and the loader rejects padded text, as
  // BadFilesFailToLoad shows.
  EXPECT_EQ(sealed.find('='), std::string::npos);

  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->Token, "av_0123456789abcdef");
  EXPECT_EQ(loaded->BaseURL, "https://ardvale.example");
  EXPECT_EQ(loaded->Region, "west");
  EXPECT_TRUE(loaded->LoggedIn());
  if (test::tokenKeyIsAFile()) {
    EXPECT_EQ(platform::tokenKeyStore(), platform::TokenKeyStore::keyFile);
  }
}

TEST_F(ConfigStore, LivesUnderAProfileFolderOfAnyName) {
  for (const char* name : ardvale::testing::kPlayerNames) {
    const auto profile = home.root() / platform::pathFromUtf8(name);
    // Moves the configuration to a profile folder that the save has to create, with a name that
    // may hold characters outside ASCII.
    platform::overrideUserConfigDir(profile);
    ASSERT_FALSE(linked("https://ardvale.example", "av_profile", "west").Save()) << name;
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().message();
    EXPECT_EQ(loaded->Token, "av_profile") << name;

    const auto path = configPath();
    ASSERT_TRUE(path) << name;
    // configPath returns UTF-8 text, so the name must appear in it byte for byte. The next check
    // turns that text back into a path, which shows that the conversion works both ways.
    EXPECT_NE(path->find(name), std::string::npos) << *path;
    EXPECT_EQ(platform::pathFromUtf8(*path), profile / "ardvale" / "companion.json") << name;
    EXPECT_TRUE(std::filesystem::is_regular_file(profile / "ardvale" / "companion.json")) << name;
  }
  // The override is set through a free function and outlasts the loop, so it is pointed back at
  // the folder the fixture works in.
  platform::overrideUserConfigDir(home.root() / "config");
}

TEST_F(ConfigStore, LegacyTokenIsMigratedOnLoad) {
  writeFile(
      R"({"base_url":"https://a.example","token":"av_legacy","region":"east","extra":[1,2]})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "av_legacy");
  EXPECT_EQ(cfg->Region, "east");

  // The load itself rewrote the file. The clear token became protected_token, and the unknown
  // member went too, because the migration writes a whole new document.
  auto doc = nlohmann::json::parse(fileText());
  EXPECT_FALSE(doc.contains("token"));
  EXPECT_FALSE(doc.contains("extra"));
  ASSERT_TRUE(doc.contains("protected_token"));
  EXPECT_EQ(unprotectToken(doc["protected_token"].get<std::string>()).value(), "av_legacy");
  // This second load finds no legacy member any more and has to read the token from its protected
  // form.
  EXPECT_EQ(LoadConfig()->Token, "av_legacy");
}

TEST_F(ConfigStore, ProtectedTokenWinsOverLegacyAndFileIsKept) {
  std::string sealed = protectToken("av_protected").value();
  // Both forms hold different tokens, so the loaded value tells which one was used. With a
  // protected token present nothing is migrated, and the file stays as it was to the byte.
  std::string original =
      R"({"base_url":"https://a.example","token":"av_legacy","protected_token":")" + sealed + "\"}";
  writeFile(original);
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Token, "av_protected");
  EXPECT_EQ(fileText(), original);
}

TEST_F(ConfigStore, OmittedMembersReadAsEmpty) {
  // A null counts as a missing member, and a member this program does not know is ignored. Neither
  // makes the load fail, unlike a value of the wrong type.
  writeFile(R"({"base_url":"https://a.example","theme":null,"future_setting":{"x":1}})");
  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->BaseURL, "https://a.example");
  EXPECT_EQ(cfg->Region, "");
  EXPECT_EQ(cfg->Theme, "");
  EXPECT_FALSE(cfg->CloseToTray);
  EXPECT_FALSE(cfg->LoggedIn());
}

TEST_F(ConfigStore, BadFilesFailToLoad) {
  std::string sealed = protectToken("av_token").value();
  // Dropping the six characters of "dpapi:" and adding them again leaves a valid payload, so the
  // added "==" is the sole reason for the refusal.
  std::string padded = "dpapi:" + std::string(sealed.substr(6)) + "==";
  struct Case {
    std::string file;
    std::string message;  // the start of the error text
  };
  // The cases go from text that is not JSON, through members of the wrong type, to credentials
  // that cannot be unlocked. In the last one, four Base64 letters make three bytes that reach the
  // system's unprotect call. Its error text depends on the platform, so the expected text is
  // obtained by making the same call on three bytes here.
  const Case cases[] = {
      {"", "configuration is not valid JSON"},
      {"{\"base_url\": ", "configuration is not valid JSON"},
      {"[1,2]", "configuration is not a JSON object"},
      {R"({"base_url": 5})", "configuration member \"base_url\" is not a string"},
      {R"({"close_to_tray": "yes"})", "configuration member \"close_to_tray\" is not a boolean"},
      {R"({"protected_token":"plain"})",
       "unlock saved account link: saved credential is not DPAPI protected"},
      {R"({"protected_token":")" + padded + "\"}",
       "unlock saved account link: saved credential is not valid unpadded Base64"},
      {R"({"protected_token":"dpapi:AAAA"})",
       "unlock saved account link: " + platform::unprotectBytes(crypto::Bytes(3)).error().message()},
  };
  for (const auto& c : cases) {
    writeFile(c.file);
    auto cfg = LoadConfig();
    ASSERT_FALSE(cfg) << c.file;
    // Compares the start alone, since the JSON errors go on with the place and the parser's
    // reason.
    EXPECT_TRUE(cfg.error().message().starts_with(c.message)) << cfg.error().message();
  }
}

// A file cut inside a clear legacy token: the error names the place, never
// the text the parser was reading.
TEST_F(ConfigStore, LoadErrorDoesNotRepeatTheFile) {
  // The second line has 26 characters: a space, seven for the quoted name, a colon, a quote and
  // sixteen of token. The parser meets the end of the text one further on, hence column 27 in the
  // message.
  writeFile("{\"base_url\":\"https://a.example\",\n \"token\":\"av_legacy_secret");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(),
            "configuration is not valid JSON: parse error at line 2, column 27: syntax error while "
            "parsing value - invalid string: missing closing quote");
}

TEST_F(ConfigStore, LoggedInNeedsTokenAndBaseURL) {
  EXPECT_TRUE(linked("https://a", "t").LoggedIn());
  EXPECT_FALSE(linked("", "t").LoggedIn());
  EXPECT_FALSE(linked("https://a", "").LoggedIn());
}

TEST_F(ConfigStore, FailedProtectionLeavesTheFileAsItWas) {
  if (!test::tokenKeyIsAFile()) GTEST_SKIP() << "the system keeps the key: it cannot be damaged";
  // An empty token needs no protection. This save gives the file a known content to compare with
  // after the failure.
  ASSERT_FALSE(linked("https://a.example", "", "west").Save());
  std::string before = fileText();
  // With a damaged key the token cannot be protected. The save must find that out before it
  // touches the file, or the earlier configuration would be lost.
  TestConfigHome::write(home.keyFile(), "damaged");
  Error err = linked("https://a.example", "av_new", "west").Save();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("protect account link: ")) << err.message();
  EXPECT_EQ(fileText(), before);

  // A legacy token that cannot be protected fails the load as a migration.
  writeFile(R"({"base_url":"https://a.example","token":"av_legacy"})");
  auto cfg = LoadConfig();
  ASSERT_FALSE(cfg);
  EXPECT_TRUE(
      cfg.error().message().starts_with("migrate saved account link: protect account link: "))
      << cfg.error().message();
}

TEST_F(ConfigStore, SaveFailsWhenTheFolderCannotBeMade) {
  // A regular file takes the place of the parent folder, so the program's own folder cannot be
  // created below it.
  TestConfigHome::write(home.root() / "config", "a file where the folder should be");
  Error err = linked("https://a.example", "").Save();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("create folder"), std::string::npos) << err.message();
}

// The file is shared by every program of this user: a save writes only the
// members it names and keeps whatever another program saved meanwhile.
TEST_F(ConfigStore, ASaveChangesOnlyTheMembersItNames) {
  // The two differ in every member but the base URL, so a member written by mistake shows up in
  // the comparison. The address is the same in both because changing it would also drop the token.
  const Config onDisk{"https://a.example", "av_token_on_disk", "west", "light", true, false};
  const Config stale{"https://a.example", "av_stale_token", "east", "dark", false, true};
  struct Case {
    ConfigFields fields;
    Config expected;
  };
  const Case cases[] = {
      {fieldRegion, {"https://a.example", "av_token_on_disk", "east", "light", true, false}},
      {fieldToken, {"https://a.example", "av_stale_token", "west", "light", true, false}},
      {fieldTheme, {"https://a.example", "av_token_on_disk", "west", "dark", true, false}},
      {fieldStartWithWindows,
       {"https://a.example", "av_token_on_disk", "west", "light", false, false}},
      {fieldCloseToTray, {"https://a.example", "av_token_on_disk", "west", "light", true, true}},
      {fieldRegion | fieldTheme,
       {"https://a.example", "av_token_on_disk", "east", "dark", true, false}},
      {allConfigFields, stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // Puts the starting document back before every case, so that no case builds on the one before.
    ASSERT_FALSE(onDisk.Save());
    ASSERT_FALSE(stale.Save(c.fields));
    Config got = LoadConfig().value();
    EXPECT_EQ(got.BaseURL, c.expected.BaseURL);
    EXPECT_EQ(got.Token, c.expected.Token);
    EXPECT_EQ(got.Region, c.expected.Region);
    EXPECT_EQ(got.Theme, c.expected.Theme);
    EXPECT_EQ(got.StartWithWindows, c.expected.StartWithWindows);
    EXPECT_EQ(got.CloseToTray, c.expected.CloseToTray);
  }
}

// A token is only ever paired with the address of the service that issued it.
TEST_F(ConfigStore, ChangingTheBaseURLAloneDropsTheToken) {
  ASSERT_FALSE(linked("https://a.example", "av_from_a", "west").Save());
  // Names the base URL alone and gives the address already on disk. The empty token passed along
  // is not named, so the stored one survives.
  ASSERT_FALSE(linked("https://a.example", "").Save(fieldBaseURL));
  EXPECT_EQ(LoadConfig().value().Token, "av_from_a");  // same address: kept

  // The address changes while the token is not named. Neither the stored token, which belongs to
  // the other service, nor the one passed here may end up beside it.
  ASSERT_FALSE(linked("https://b.example", "av_ignored").Save(fieldBaseURL));
  Config moved = LoadConfig().value();
  EXPECT_EQ(moved.BaseURL, "https://b.example");
  EXPECT_EQ(moved.Token, "");
  EXPECT_EQ(moved.Region, "west");

  // Naming both members replaces the pair in one save, which is how a new link is stored.
  ASSERT_FALSE(linked("https://c.example", "av_from_c").Save(fieldBaseURL | fieldToken));
  EXPECT_EQ(LoadConfig().value().Token, "av_from_c");
}

TEST_F(ConfigStore, APartialSaveKeepsALegacyClearTokenProtected) {
  writeFile(R"({"base_url": "https://a.example", "token": "av_legacy_clear", "region": ""})");
  ASSERT_FALSE(linked("", "", "europe").Save(fieldRegion));
  // Looked at before LoadConfig runs, because a load would migrate the clear token itself and hide
  // a save that had left it there.
  EXPECT_EQ(fileText().find("av_legacy_clear"), std::string::npos) << fileText();
  Config got = LoadConfig().value();
  EXPECT_EQ(got.Token, "av_legacy_clear");
  EXPECT_EQ(got.Region, "europe");
}

TEST_F(ConfigStore, APartialSaveRefusesToOverwriteADamagedFile) {
  writeFile("{\"base_url\": ");
  // A merge needs the other members from the file. If they cannot be read, the save reports an
  // error, since writing would replace them with defaults.
  EXPECT_TRUE(linked("", "", "europe").Save(fieldRegion));
  EXPECT_EQ(fileText(), "{\"base_url\": ");
}

TEST_F(ConfigStore, ConcurrentSavesOfDifferentMembersAllLand) {
  ASSERT_FALSE(linked("https://a.example", "av_kept").Save());
  // The base URL and token are empty here. If a save wrote more than its named member, av_kept
  // would disappear.
  Config change{"", "", "europe", "dark", true, true};
  const ConfigFields fields[] = {fieldRegion, fieldTheme, fieldStartWithWindows, fieldCloseToTray};
  std::vector<std::thread> threads;
  for (ConfigFields field : fields) {
    threads.emplace_back([&, field] {
      // Every save reads the document, changes one member and writes it back. Without mutual
      // exclusion, two threads could start from the same document, and the later write would undo
      // the earlier one.
      for (int round = 0; round < 10; ++round) EXPECT_FALSE(change.Save(field));
    });
  }
  for (auto& t : threads) t.join();
  Config got = LoadConfig().value();
  EXPECT_EQ(got.Token, "av_kept");
  EXPECT_EQ(got.Region, "europe");
  EXPECT_EQ(got.Theme, "dark");
  EXPECT_TRUE(got.StartWithWindows);
  EXPECT_TRUE(got.CloseToTray);
}

// The halves of TwoProgramsSavingAtOnceLoseNothing: each runs in a program of
// its own, started by that test, and saves one member many times into the
// configuration folder it names.
void saveInChild(ConfigFields field) {
  // The variable is unset in an ordinary run of the suite, so the two ConfigChild tests skip
  // themselves there.
  const auto folder = test::environmentValue("ARDVALE_CONFIG_CHILD_FOLDER");
  if (!folder) GTEST_SKIP() << "started by ConfigStore.TwoProgramsSavingAtOnceLoseNothing";
  platform::overrideUserConfigDir(platform::pathFromUtf8(*folder));
  const Config change{"", "", "europe", "dark", true, true};
  for (int round = 0; round < 40; ++round) ASSERT_FALSE(change.Save(field)) << round;
}
// A plain TEST without the fixture, because the child must write into its parent's folder and not
// into a home of its own.
TEST(ConfigChild, SavesTheRegion) { saveInChild(fieldRegion); }
TEST(ConfigChild, SavesTheTheme) { saveInChild(fieldTheme); }

TEST_F(ConfigStore, TwoProgramsSavingAtOnceLoseNothing) {
  ASSERT_FALSE(linked("https://a.example", "av_kept").Save());
  const auto program = platform::executablePath();
  ASSERT_TRUE(program) << program.error().message();
  // Set before the children start, since they inherit the environment. It is unset after both have
  // ended, so that ConfigChild tests run later in this process skip again.
  test::setEnvironment("ARDVALE_CONFIG_CHILD_FOLDER",
                       platform::utf8FromPath(home.root() / "config"));
  std::vector<std::thread> children;
  for (const char* test : {"ConfigChild.SavesTheRegion", "ConfigChild.SavesTheTheme"}) {
    children.emplace_back([&, test] {
      // The path is quoted because it may contain spaces. A skipped test also exits with 0, so the
      // loaded region and theme below are what prove that the children really saved.
      const std::string command = "\"" + *program + "\" --gtest_filter=" + test;
      EXPECT_EQ(std::system(command.c_str()), 0) << test;
    });
  }
  for (auto& child : children) child.join();
  test::unsetEnvironment("ARDVALE_CONFIG_CHILD_FOLDER");

  const Config got = LoadConfig().value();
  EXPECT_EQ(got.BaseURL, "https://a.example");
  EXPECT_EQ(got.Token, "av_kept");
  EXPECT_EQ(got.Region, "europe");
  EXPECT_EQ(got.Theme, "dark");
}

TEST_F(ConfigStore, ConcurrentSavesLeaveOneCompleteDocument) {
  // The position in this list ties the members together: writer 4 saves a URL ending in /4,
  // av_token4 and west-2. The empty region is a valid value too.
  const std::vector<std::string> regions = {"west", "east", "europe", "", "west-2", "east-2"};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    threads.emplace_back([&, i] {
      Config cfg{"https://ardvale.example/" + std::to_string(i),
                 "av_token" + std::to_string(i),
                 regions[i],
                 "light",
                 i % 2 == 0,
                 true};
      for (int round = 0; round < 15; ++round) EXPECT_FALSE(cfg.Save());
    });
  }
  for (auto& t : threads) t.join();

  auto cfg = LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  // One writer's document, whole: base URL, token and region belong together.
  std::string index = cfg->BaseURL.substr(cfg->BaseURL.rfind('/') + 1);
  // Any writer may be the last one, so the index is read from the URL and the other members are
  // checked against it.
  EXPECT_EQ(cfg->Token, "av_token" + index);
  EXPECT_EQ(cfg->Region, regions.at(std::stoul(index)));
  std::set<std::string> names;
  for (auto& entry : std::filesystem::directory_iterator(home.appDir())) {
    names.insert(platform::utf8FromPath(entry.path().filename()));
  }
  std::set<std::string> expected = {"companion.json", "companion.json.lock"};
  if (test::tokenKeyIsAFile()) expected.insert("token.key");
  // Ninety saves must leave no temporary file behind. The lock file stays, and so does the key
  // where it is kept as a file.
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace ardvale::config
