#include "delivery/queue_index.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "delivery/folder_picture.h"
#include "platform/files.h"

namespace ardvale::delivery {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class QueueIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  ardvale::testing::TempDir tmp;
  fs::path dir = tmp.path() / "market-queue";
  queueFolderIndex index{dir, GetParam()};
};

TEST_P(QueueIndexTest, AFolderThatDoesNotExistYetIsEmptyUntilCreated) {
  EXPECT_FALSE(index.refresh());
  EXPECT_TRUE(index.entries().empty());
  ASSERT_FALSE(platform::makeOwnerDirs(dir));
  writeInPlace(dir / name(1), batchWith({"1"}));
  expectPictureOf(index, dir);
}

// Each change is made by someone other than the queue; one refresh later the
// picture is what a fresh listing finds.
TEST_P(QueueIndexTest, ChangesMadeBehindItsBackAreSeenAtTheNextRefresh) {
  struct change {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<change> changes = {
      {"a batch added",
       [](const fs::path& d) {
         writeInPlace(d / name(5), batchWith({"1", "2"}));
       }},
      {"a batch deleted", [](const fs::path& d) { fs::remove(d / name(1)); }},
      {"a batch rewritten with more orders",
       [](const fs::path& d) {
         writeInPlace(d / name(2), batchWith({"1", "2", "3", "4"}));
       }},
      {"a batch renamed over another",
       [](const fs::path& d) {
         writeInPlace(d / "incoming.tmp", batchWith({"1", "2", "3"}));
         fs::rename(d / "incoming.tmp", d / name(3));
       }},
      {"a batch made unreadable as a batch",
       [](const fs::path& d) { writeInPlace(d / name(2), "not json"); }},
      {"a batch set aside as invalid",
       [](const fs::path& d) { fs::rename(d / name(4), d / (name(4) + ".invalid")); }},
      {"a folder with a batch's name",
       [](const fs::path& d) { fs::create_directory(d / name(7)); }},
      {"a file that is not a batch's name",
       [](const fs::path& d) { writeInPlace(d / (name(8) + ".tmp"), batchWith({"1"})); }},
  };
  ASSERT_FALSE(platform::makeOwnerDirs(dir));
  for (int n : {1, 2, 3, 4}) writeInPlace(dir / name(n), batchWith({"1"}));
  expectPictureOf(index, dir);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    c.make(dir);
    expectPictureOf(index, dir);
  }
}

// The queue's own writes and deletions, mixed with everyone else's, in a long
// random run: the totals never drift from the folder.
TEST_P(QueueIndexTest, TotalsStayRightThroughManyChanges) {
  ASSERT_FALSE(platform::makeOwnerDirs(dir));
  std::mt19937 random(17);
  for (int step = 0; step < 600; ++step) {
    std::vector<std::string> orders(1 + random() % 5, "{\"p\":1}");
    std::string file = name(static_cast<int>(random() % 40));
    switch (random() % 5) {
      case 0:  // the queue writes a batch
        ASSERT_FALSE(platform::writeFileAtomic(dir / file, batchWith(orders)));
        index.added(file, static_cast<std::int64_t>(orders.size()));
        break;
      case 1:  // the queue deletes one
        if (fs::remove(dir / file)) index.removed(file);
        break;
      case 2:  // someone else writes one
        writeInPlace(dir / file, batchWith(orders));
        break;
      case 3:  // someone else deletes one
        fs::remove(dir / file);
        break;
      case 4:
        if (step % 7 == 0) expectPictureOf(index, dir);
        break;
    }
    if (::testing::Test::HasFailure()) FAIL() << "after step " << step;
  }
  expectPictureOf(index, dir);
}

TEST_P(QueueIndexTest, AFolderReplacedBehindItsBackIsListedAgain) {
  ASSERT_FALSE(platform::makeOwnerDirs(dir));
  writeInPlace(dir / name(1), batchWith({"1"}));
  expectPictureOf(index, dir);

  fs::rename(dir, tmp.path() / "moved-away");
  ASSERT_FALSE(platform::makeOwnerDirs(dir));
  writeInPlace(dir / name(2), batchWith({"1", "2"}));
  expectPictureOf(index, dir);
  // Changes to the moved folder are not the queue's any more; the new one's are.
  writeInPlace(tmp.path() / "moved-away" / name(3), batchWith({"1"}));
  writeInPlace(dir / name(4), batchWith({"1", "2", "3"}));
  expectPictureOf(index, dir);

  fs::remove_all(dir);
  EXPECT_FALSE(index.refresh());
  EXPECT_TRUE(index.entries().empty());
  EXPECT_EQ(index.totalBytes(), 0);
}

// A rewrite in place to the same size whose times are then put back, as
// tools that keep times do: neither the size nor the modification time tells
// that the orders changed.
TEST_P(QueueIndexTest, ARewriteKeepingSizeAndTimesIsSeen) {
  ASSERT_FALSE(platform::makeOwnerDirs(dir));
  const fs::path file = dir / name(1);
  writeInPlace(file, batchWith({"100"}));
  expectPictureOf(index, dir);

  const auto modified = fs::last_write_time(file);
  writeInPlace(file, batchWith({"1", "2"}));
  fs::last_write_time(file, modified);
  expectPictureOf(index, dir);
  EXPECT_EQ(index.totalObservations(), 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, QueueIndexTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Watched" : "Listed"; });

}  // namespace
}  // namespace ardvale::delivery
