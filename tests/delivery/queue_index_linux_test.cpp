// The kernel's reports of changes (inotify), which only Linux has.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "delivery/folder_picture.h"

namespace ardvale::delivery {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// More changes than the kernel keeps for a reader: the ones it had to drop
// are still seen, through a fresh listing.
TEST(QueueIndexWatchTest, ChangesLostByTheKernelAreStillSeen) {
  ardvale::testing::TempDir tmp;
  fs::path dir = tmp.path();
  queueFolderIndex index{dir};
  writeInPlace(dir / name(1), batchWith({"1"}));
  writeInPlace(dir / name(2), batchWith({"1"}));
  expectPictureOf(index, dir);

  int kept = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> kept;
  // Alternating files, so that the kernel cannot merge the reports.
  for (int i = 0; i <= kept; ++i) ::chmod((dir / name(1 + i % 2)).c_str(), i % 2 ? 0600 : 0640);
  writeInPlace(dir / name(3), batchWith({"1", "2"}));  // reported after the overflow
  fs::remove(dir / name(1));
  expectPictureOf(index, dir);
}

}  // namespace
}  // namespace ardvale::delivery
