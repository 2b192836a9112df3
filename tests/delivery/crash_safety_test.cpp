// A process killed at any moment while it enqueues leaves every batch whose
// enqueue had returned, whole, and never half a ".json" file.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "delivery/enqueue_child_run.h"
#include "delivery/queue_file.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "support/temp_dir.h"

namespace ardvale::delivery {
namespace {

namespace fs = std::filesystem;

// Runs the child until it is killed after `lifetime`; returns the sequence
// numbers it reported as enqueued.
std::vector<long> runAndKill(const fs::path& dir, long firstSeq,
                             std::chrono::microseconds lifetime) {
  auto run = testing::runEnqueuerAndKill(dir, firstSeq, lifetime);
  EXPECT_TRUE(run.killed) << "the child ended on its own";
  std::vector<long> seqs;
  std::size_t start = 0;
  // Only lines that end in a newline are read. A kill can cut the last one short, and half a
  // number would pass for a different batch.
  for (std::size_t nl; (nl = run.output.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = run.output.substr(start, nl - start);
    if (line.ends_with('\r')) line.pop_back();  // Windows' text-mode standard output
    // The ready line is no number, and std::stol would throw on it.
    if (line != "ready") seqs.push_back(std::stol(line));
  }
  return seqs;
}

TEST(CrashSafety, KilledEnqueuerLeavesOnlyWholeBatches) {
  ardvale::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "market-queue";
  std::mt19937 random(std::random_device{}());
  // Between 2 and 60 milliseconds, so that the kills land at different points of an enqueue.
  std::uniform_int_distribution<int> lifetimeUs(2'000, 60'000);

  std::set<long> acknowledged;
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    // Run 3 starts at 3,000,000, which keeps the runs' numbers apart. All runs share one folder,
    // so each child also starts on what the killed ones left.
    for (long seq :
         runAndKill(dir, run * 1'000'000L, std::chrono::microseconds(lifetimeUs(random)))) {
      acknowledged.insert(seq);
    }
  }
  // Without this, a child that never enqueued would let the test pass with nothing checked.
  ASSERT_GT(acknowledged.size(), 0u);

  std::set<long> found;
  int jsonFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = platform::utf8FromPath(entry.path().filename());
    // An interrupted write may leave files under other names; only queued names promise a whole
    // batch.
    if (!isQueuedName(name)) continue;
    ++jsonFiles;
    auto text = platform::readFileLimited(entry.path(), kMaxQueueFolderBytes);
    ASSERT_TRUE(text) << name;
    auto batch = parseQueuedBatch(*text);
    ASSERT_TRUE(batch) << name << ": " << batch.error().message();
    ASSERT_EQ(batch->Orders.size(), 1u) << name;
    EXPECT_FALSE(batch->BatchID.empty());
    // The name follows from the content, so building it again shows that the two belong together.
    EXPECT_EQ(queueFileName(batch->CapturedAt, batch->BatchID), name);
    found.insert(nlohmann::json::parse(batch->Orders[0]).at("seq").get<long>());
  }
  // The check goes one way: a kill between an enqueue and its printed number leaves a batch that
  // nobody acknowledged.
  for (long seq : acknowledged) EXPECT_TRUE(found.contains(seq)) << "lost batch " << seq;
  std::cout << kRuns << " kills, " << acknowledged.size() << " acknowledged batches, " << jsonFiles
            << " files\n";
}

}  // namespace
}  // namespace ardvale::delivery
