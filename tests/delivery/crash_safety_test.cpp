// A process killed at any moment while it enqueues leaves every batch whose
// enqueue had returned, whole, and never half a ".json" file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "delivery/queue_file.h"
#include "platform/files.h"
#include "support/temp_dir.h"

extern char** environ;

namespace ardvale::delivery {
namespace {

namespace fs = std::filesystem;

// Runs the child until it is killed after `lifetime`; returns the sequence
// numbers it reported as enqueued.
std::vector<long> runAndKill(const fs::path& dir, long firstSeq,
                             std::chrono::microseconds lifetime) {
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string program = ENQUEUE_CHILD_PATH, dirArg = dir.string(),
              seqArg = std::to_string(firstSeq);
  char* argv[] = {program.data(), dirArg.data(), seqArg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
    throw std::runtime_error("spawn child");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  std::string reported;
  std::mutex mu;
  std::condition_variable ready;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu);
      reported.append(buf, n);
      ready.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    ready.wait_for(lock, std::chrono::seconds(30),
                   [&] { return reported.find("ready\n") != std::string::npos; });
  }
  std::this_thread::sleep_for(lifetime);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  reader.join();  // the pipe ends with the child
  ::close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

  std::vector<long> seqs;
  std::size_t start = 0;
  for (std::size_t nl; (nl = reported.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = reported.substr(start, nl - start);
    if (line != "ready") seqs.push_back(std::stol(line));
  }
  return seqs;
}

TEST(CrashSafety, KilledEnqueuerLeavesOnlyWholeBatches) {
  ardvale::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "market-queue";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> lifetimeUs(2'000, 60'000);

  std::set<long> acknowledged;
  constexpr int kRuns = 40;
  for (int run = 0; run < kRuns; ++run) {
    for (long seq :
         runAndKill(dir, run * 1'000'000L, std::chrono::microseconds(lifetimeUs(random)))) {
      acknowledged.insert(seq);
    }
  }
  ASSERT_GT(acknowledged.size(), 0u);

  std::set<long> found;
  int jsonFiles = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (!isQueuedName(name)) continue;
    ++jsonFiles;
    auto text = platform::readFileLimited(entry.path(), kMaxQueueFolderBytes);
    ASSERT_TRUE(text) << name;
    auto batch = parseQueuedBatch(*text);
    ASSERT_TRUE(batch) << name << ": " << batch.error().message();
    ASSERT_EQ(batch->Orders.size(), 1u) << name;
    EXPECT_FALSE(batch->BatchID.empty());
    EXPECT_EQ(queueFileName(batch->CapturedAt, batch->BatchID), name);
    found.insert(nlohmann::json::parse(batch->Orders[0]).at("seq").get<long>());
  }
  for (long seq : acknowledged) EXPECT_TRUE(found.contains(seq)) << "lost batch " << seq;
  std::cout << kRuns << " kills, " << acknowledged.size() << " acknowledged batches, " << jsonFiles
            << " files\n";
}

}  // namespace
}  // namespace ardvale::delivery
