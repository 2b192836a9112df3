#include "platform/files.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/path_text.h"
#include "platform/test_config_home.h"
#include "support/environment.h"
#include "support/player_names.h"

namespace ardvale::platform {
namespace {

using ardvale::testing::modeOf;
using ardvale::testing::TestConfigHome;

TEST(Files, OwnerDirsAndAtomicReplace) {
  TestConfigHome home;
  auto dir = home.root() / "a" / "b";
  ASSERT_FALSE(makeOwnerDirs(dir));
  if (test::filesHaveModes()) {
    EXPECT_EQ(modeOf(home.root() / "a"), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);
  }
  ASSERT_FALSE(makeOwnerDirs(dir));  // existing folders are fine

  auto file = dir / "f.json";
  ASSERT_FALSE(writeFileAtomic(file, "first version, longer"));
  ASSERT_FALSE(writeFileAtomic(file, "second"));
  EXPECT_EQ(TestConfigHome::read(file), "second");
  if (test::filesHaveModes()) {
    EXPECT_EQ(modeOf(file), 0600u);
  }
  // Only the file itself remains: no temporary files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

// A player's profile folder and the files in it, under names that are not
// plain ASCII: each path goes from the program's UTF-8 text to the system
// and back unchanged.
TEST(Files, NamesThatAreNotPlainAscii) {
  TestConfigHome home;
  for (const char* name : ardvale::testing::kPlayerNames) {
    EXPECT_EQ(utf8FromPath(pathFromUtf8(name)), name);
    const auto dir = home.root() / pathFromUtf8(name) / "ardvale";
    ASSERT_FALSE(makeOwnerDirs(dir)) << name;
    const auto file = dir / pathFromUtf8(std::string(name) + ".json");
    ASSERT_FALSE(writeFileAtomic(file, name)) << name;
    auto text = readFileLimited(pathFromUtf8(utf8FromPath(file)), 100);
    ASSERT_TRUE(text) << name << ": " << text.error().message();
    EXPECT_EQ(*text, name);
    EXPECT_TRUE(ExclusiveFileLock::acquire(std::filesystem::path(file) += ".lock")) << name;
    auto created = createFileExclusive(dir / pathFromUtf8(std::string(name) + "-new"), "x");
    ASSERT_TRUE(created && *created) << name;

    auto listed = listFolder(dir);
    ASSERT_TRUE(listed) << name;
    std::set<std::string> names;
    for (const auto& entry : *listed) names.insert(entry.name);
    EXPECT_EQ(names,
              (std::set<std::string>{std::string(name) + ".json", std::string(name) + ".json.lock",
                                     std::string(name) + "-new"}));
    // An error names the path as the user would read it.
    EXPECT_NE(removeFile(dir / "absent").message().find(name), std::string::npos) << name;
  }
}

TEST(Files, FailuresLeaveNothingBehind) {
  TestConfigHome home;
  auto blocker = home.root() / "plain-file";
  TestConfigHome::write(blocker, "x");
  Error err = makeOwnerDirs(blocker / "sub");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("plain-file"), std::string::npos);

  EXPECT_TRUE(writeFileAtomic(home.root() / "missing-folder" / "f", "x"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home.root()), {}), 2);
}

TEST(Files, ReadLimitAndMissingFile) {
  TestConfigHome home;
  auto missing = readFileLimited(home.root() / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::is(missing.error(), errFileNotFound()));

  auto file = home.root() / "ten";
  TestConfigHome::write(file, "0123456789");
  EXPECT_EQ(readFileLimited(file, 10).value(), "0123456789");
  auto tooBig = readFileLimited(file, 9);
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message().find("larger than 9 bytes"), std::string::npos);
  EXPECT_FALSE(readFileLimited(home.root(), 100));  // a folder is not a file
}

TEST(Files, RemoveFailsWhereThereIsNothingToRemove) {
  TestConfigHome home;
  auto file = home.root() / "batch.json";
  TestConfigHome::write(file, "x");
  ASSERT_FALSE(removeFile(file));
  EXPECT_FALSE(std::filesystem::exists(file));
  Error again = removeFile(file);
  ASSERT_TRUE(again);
  EXPECT_NE(again.message().find("batch.json"), std::string::npos) << again.message();
}

// Two looks at an entry agree while it stays, and tell a replaced file from
// the one it replaced even with the same size and modification time.
TEST(Files, EntriesAreToldApartWithoutReadingThem) {
  TestConfigHome home;
  using kind = entryInfo::kind;
  EXPECT_EQ(inspectEntry(home.root() / "absent").what, kind::absent);
  EXPECT_EQ(inspectEntry(home.root()).what, kind::folder);

  auto file = home.root() / "batch.json";
  ASSERT_FALSE(writeFileAtomic(file, "0123456789"));
  entryInfo first = inspectEntry(file);
  ASSERT_EQ(first.what, kind::file);
  ASSERT_TRUE(first.known);
  EXPECT_EQ(first.size, 10);
  entryInfo same = inspectEntry(file);
  EXPECT_EQ(std::tie(same.fileID, same.modifiedNs, same.changedNs),
            std::tie(first.fileID, first.modifiedNs, first.changedNs));

  const auto modified = std::filesystem::last_write_time(file);
  ASSERT_FALSE(writeFileAtomic(file, "9876543210"));
  std::filesystem::last_write_time(file, modified);
  entryInfo replaced = inspectEntry(file);
  EXPECT_EQ(replaced.size, 10);
  EXPECT_NE(std::tie(replaced.fileID, replaced.changedNs), std::tie(first.fileID, first.changedNs));
}

// A folder's listing tells each entry what a look at the entry itself tells,
// so that an identity taken either way can be compared with the other.
TEST(Files, AListingAgreesWithALookAtEachEntry) {
  TestConfigHome home;
  using kind = entryInfo::kind;
  auto dir = home.root() / "queue";
  ASSERT_FALSE(makeOwnerDirs(dir / "sub"));
  ASSERT_FALSE(writeFileAtomic(dir / "a.json", "12345"));
  ASSERT_FALSE(writeFileAtomic(dir / "b.json", std::string(70'000, 'x')));

  auto listed = listFolder(dir);
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, entryInfo> byName;
  for (const auto& entry : *listed) byName[entry.name] = entry.info;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["sub"].what, kind::folder);
  for (const char* name : {"a.json", "b.json"}) {
    SCOPED_TRACE(name);
    const entryInfo looked = inspectEntry(dir / name);
    const entryInfo& seen = byName[name];
    EXPECT_EQ(seen.what, kind::file);
    EXPECT_TRUE(seen.known);
    EXPECT_EQ(std::tie(seen.fileID, seen.size, seen.modifiedNs, seen.changedNs),
              std::tie(looked.fileID, looked.size, looked.modifiedNs, looked.changedNs));
  }

  auto absent = listFolder(home.root() / "absent");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("absent"), std::string::npos)
      << absent.error().message();
}

TEST(Files, ExclusiveCreateHasOneWinner) {
  TestConfigHome home;
  auto path = home.root() / "key";
  std::vector<std::thread> threads;
  std::atomic<int> winners = 0;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto created = createFileExclusive(path, std::string(32, static_cast<char>('a' + i)));
      ASSERT_TRUE(created);
      if (*created) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  std::string text = TestConfigHome::read(path);
  EXPECT_EQ(text, std::string(32, text[0]));  // one writer's whole content
  if (test::filesHaveModes()) {
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

// FAT, exFAT and many FUSE and network mounts refuse hard links: the file is
// then written in place, still never over an existing one.
}  // namespace
}  // namespace ardvale::platform
