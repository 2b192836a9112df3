/*
 * Checks that jobs given to onMainLoop from a worker thread run on the main thread, in the order
 * posted. The first test has no loop running and drains the queue with runQueuedJobs; the second
 * lets a GLib main loop run the jobs as they come.
 */
#include "shell/linux_companion/main_loop.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ardvale::shell {
namespace {

// Notes the thread that releases it, as a page's reply held by a job would
// be released.
struct releaseWitness {
  std::optional<std::thread::id>& releasedOn;
  ~releaseWitness() { releasedOn = std::this_thread::get_id(); }
};

TEST(MainLoopTest, AJobPostedWhileNoLoopRunsWaitsForTheMainThread) {
  // As after the application's loop has ended, with a call still in flight.
  const auto mainThread = std::this_thread::get_id();
  std::optional<std::thread::id> ranOn, releasedOn, followUpRanOn;
  std::thread worker([&] {
    // The worker's own reference ends with its function, so the job holds the last one and decides
    // where the witness is released.
    auto witness = std::make_shared<releaseWitness>(releasedOn);
    onMainLoop([&, witness] {
      ranOn = std::this_thread::get_id();
      // Posted from within a job, so runQueuedJobs must also run what is queued while it drains.
      onMainLoop([&] { followUpRanOn = std::this_thread::get_id(); });
    });
  });
  worker.join();
  EXPECT_FALSE(ranOn) << "the job ran on the thread that posted it";
  EXPECT_FALSE(releasedOn) << "the job was released on the thread that posted it";

  runQueuedJobs();
  EXPECT_EQ(ranOn, mainThread);
  EXPECT_EQ(releasedOn, mainThread);
  EXPECT_EQ(followUpRanOn, mainThread);
}

TEST(MainLoopTest, JobsFromAWorkerRunInOrderInsideTheRunningLoop) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  constexpr int kJobs = 100;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::thread worker([&] {
    for (int i = 0; i < kJobs; ++i) {
      // The vectors need no lock, since jobs touch them on the loop's thread alone.
      onMainLoop([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
        if (i == kJobs - 1) g_main_loop_quit(loop);
      });
    }
  });
  g_main_loop_run(loop);
  worker.join();
  g_main_loop_unref(loop);

  ASSERT_EQ(order.size(), static_cast<std::size_t>(kJobs));
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace ardvale::shell
