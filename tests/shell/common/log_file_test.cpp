#include "shell/common/log_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "shell/common/log.h"
#include "support/temp_dir.h"

namespace ardvale::shell {
namespace {

std::string read(const std::filesystem::path& file) {
  return ardvale::testing::readFile(platform::utf8FromPath(file));
}

// 28 bytes with its line break: three lines fit a file of 100 bytes.
std::string numberedLine(int i) {
  return "line " + std::string(i < 10 ? "0" : "") + std::to_string(i) + std::string(20, '.');
}

std::string numberedLines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += numberedLine(i) + "\n";
  return text;
}

TEST(LogFile, AppendsAcrossStartsInAFolderItMakes) {
  ardvale::testing::TempDir dir;
  const auto file = dir.path() / platform::pathFromUtf8("Łukasz") / "logs" / "companion.log";
  for (const char* line : {"first start", "second start"}) {
    auto log = rotatingLogFile::open(file);
    ASSERT_TRUE(log) << log.error().message();
    (*log)->write(line);
  }
  EXPECT_EQ(read(file), "first start\nsecond start\n");
}

TEST(LogFile, KeepsTwoBoundedFilesOfWholeLines) {
  ardvale::testing::TempDir dir;
  const auto file = dir.path() / "companion.log";
  const auto older = dir.path() / "companion.log.1";
  auto log = rotatingLogFile::open(file, 100);
  ASSERT_TRUE(log);
  for (int i = 0; i < 20; ++i) (*log)->write(numberedLine(i));
  // Lines 18-19 now, 15-17 before them; the rest are gone.
  const std::string now = read(file), before = read(older);
  EXPECT_EQ(now.find("line 18"), 0u) << now;
  EXPECT_NE(now.find("line 19"), std::string::npos);
  EXPECT_EQ(before.find("line 15"), 0u) << before;
  EXPECT_LE(now.size(), 100u);
  EXPECT_LE(before.size(), 100u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);

  // A start finds the current file's size and rotates on time.
  log->reset();
  auto again = rotatingLogFile::open(file, 100);
  ASSERT_TRUE(again);
  (*again)->write(std::string(50, 'x'));  // 56 + 51 bytes would pass the limit
  EXPECT_EQ(read(file), std::string(50, 'x') + "\n");
  EXPECT_EQ(read(older), now);
}

// Another program holding the file open stops the move aside on Windows; a
// folder where the older file goes stops it on every system.
TEST(LogFile, AFileThatCannotBeMovedAsideKeepsItsLinesUntilItCan) {
  ardvale::testing::TempDir dir;
  const auto file = dir.path() / "companion.log";
  const auto older = dir.path() / "companion.log.1";
  std::filesystem::create_directories(older / "in the way");
  auto log = rotatingLogFile::open(file, 100);
  ASSERT_TRUE(log);
  for (int i = 0; i < 10; ++i) (*log)->write(numberedLine(i));
  EXPECT_EQ(read(file), numberedLines(0, 10));

  std::filesystem::remove_all(older);
  (*log)->write(numberedLine(10));
  EXPECT_EQ(read(older), numberedLines(0, 10));
  EXPECT_EQ(read(file), numberedLines(10, 11));
}

TEST(LogFile, ALogThatCannotBeOpenedAgainWritesOnceItsFolderIsBack) {
  ardvale::testing::TempDir dir;
  const auto folder = dir.path() / "logs";
  const auto away = dir.path() / "logs away";
  const auto file = folder / "companion.log";
  auto log = rotatingLogFile::open(file, 100);
  ASSERT_TRUE(log);
  for (int i = 0; i < 3; ++i) (*log)->write(numberedLine(i));

  // The next line rotates, and neither the move nor the new file can be
  // made while a file stands where the folder was.
  std::error_code ec;
  std::filesystem::rename(folder, away, ec);
  if (ec) GTEST_SKIP() << "this system keeps a folder with an open file in place";
  std::ofstream(folder) << "not a folder";
  (*log)->write(numberedLine(3));
  (*log)->write(numberedLine(4));

  std::filesystem::remove(folder);
  std::filesystem::rename(away, folder);
  (*log)->write(numberedLine(5));
  (*log)->write(numberedLine(6));
  // Lines 3-4 came while there was no file to take them.
  EXPECT_EQ(read(folder / "companion.log.1") + read(file),
            numberedLines(0, 3) + numberedLines(5, 7));
}

// Two launches append to one file: the first before it learns whether it is
// the only one, a second until it learns it is not. Neither may move the file
// aside under the other until it knows it is the program that keeps it.
TEST(LogFile, OnlyTheWriterThatRotatesMovesTheFileAsideAndNoLineIsLost) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows program rotates its log from the start; only the Linux companion "
                  "shares its file with a launch that has not learnt it is the second";
#endif
  ardvale::testing::TempDir dir;
  const auto file = dir.path() / "companion.log";
  const auto older = dir.path() / "companion.log.1";
  auto holder = rotatingLogFile::open(file, 100, logRotation::appendsOnly);
  auto second = rotatingLogFile::open(file, 100, logRotation::appendsOnly);
  ASSERT_TRUE(holder && second);
  (*holder)->write(numberedLine(0));
  for (int i = 1; i < 5; ++i) (*second)->write(numberedLine(i));
  EXPECT_EQ(read(file), numberedLines(0, 5));
  EXPECT_FALSE(std::filesystem::exists(older));

  // The holder counts the second's lines too: the file's 140 bytes are past
  // its limit, though it wrote only 28 of them.
  (*holder)->startRotating();
  (*holder)->write(numberedLine(5));
  EXPECT_EQ(read(file), numberedLines(5, 6));
  // The second's line goes on into the file it has open, now the older one.
  (*second)->write(numberedLine(6));
  EXPECT_EQ(read(older), numberedLines(0, 5) + numberedLines(6, 7));
}

// The log names the user's folders and the servers the game talks to.
TEST(LogFile, IsOwnerOnlyInAnOwnerOnlyFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps the user's folder's access list";
#endif
  ardvale::testing::TempDir dir;
  const auto file = dir.path() / "state" / "companion.log";
  using std::filesystem::perms;
  const auto modeOf = [](const std::filesystem::path& path) {
    return std::filesystem::status(path).permissions() & perms::all;
  };
  for (int start = 0; start < 2; ++start) {
    auto log = rotatingLogFile::open(file);
    ASSERT_TRUE(log);
    EXPECT_EQ(modeOf(file), perms::owner_read | perms::owner_write) << "start " << start;
    EXPECT_EQ(modeOf(file.parent_path()), perms::owner_all);
    // A file left readable by others (copied in, or by hand) is made private again.
    std::filesystem::permissions(file, perms::group_read | perms::others_read,
                                 std::filesystem::perm_options::add);
  }
}

TEST(LogFile, AccountTokensNeverReachTheFile) {
  ardvale::testing::TempDir dir;
  const auto file = dir.path() / "companion.log";
  auto log = rotatingLogFile::open(file);
  ASSERT_TRUE(log);
  logToFile(std::move(*log));
  logLine("upload refused for token=av_0123456789abcdef");
  logToFile(nullptr);
  logLine("after the file was let go");
  const std::string text = read(file);
  EXPECT_EQ(text.find("av_0123"), std::string::npos) << text;
  EXPECT_NE(text.find("upload refused for token=[credential]"), std::string::npos) << text;
  EXPECT_EQ(text.find("let go"), std::string::npos);
}

// A window program sending nothing but garbage wrote hundreds of megabytes
// of the same line: it is written once a minute, with a count of the rest.
TEST(RepeatedLine, TheSameLineIsWrittenOnceAMinuteWithACountOfTheRest) {
  std::vector<std::string> written;
  const auto start = repeatedLine::clock::now();
  {
    repeatedLine ignored("ignored messages from the window",
                         [&](const std::string& text) { written.push_back(text); });
    for (int i = 0; i < 100000; ++i) ignored.note("ignored: bad call " + std::to_string(i), start);
    EXPECT_EQ(written, std::vector<std::string>{"ignored: bad call 0"});
    ignored.note("ignored: bad call late", start + repeatedLine::kQuietPeriod);
    ignored.note("ignored: bad call later", start + repeatedLine::kQuietPeriod);
  }  // flushed as it goes, with the window
  EXPECT_EQ(written, (std::vector<std::string>{
                         "ignored: bad call 0",
                         "ignored messages from the window … and 99999 more like it",
                         "ignored: bad call late",
                         "ignored messages from the window … and 1 more like it",
                     }));
}

}  // namespace
}  // namespace ardvale::shell
