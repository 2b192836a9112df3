/*
 * Runs the worker pool through its life: calls side by side, a stop with work under way, and posts
 * from several threads. Promises and futures mark the moments that matter, so a test waits for a
 * state instead of guessing at it; the one sleep only keeps a call running while it is stopped.
 */
#include "shell/common/call_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace ardvale::shell {
namespace {

using namespace std::chrono_literals;

TEST(CallWorkersTest, ASlowCallLeavesTheOthersFree) {
  callWorkers workers(4);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> quick = 0;
  std::promise<void> quickDone;
  workers.post([released] { released.wait(); });  // holds one worker
  for (int i = 0; i < 3; ++i) {
    workers.post([&] {
      // Just one call sees the count reach 3, and a promise may be set only once.
      if (++quick == 3) quickDone.set_value();
    });
  }
  quickDone.get_future().wait();  // would hang if the slow call held every worker
  EXPECT_EQ(quick.load(), 3);
  release.set_value();
}

TEST(CallWorkersTest, StopFinishesRunningCallsAndDropsQueuedOnes) {
  callWorkers workers(1);
  std::promise<void> started;
  std::atomic<bool> finished = false;
  std::atomic<bool> queuedRan = false;
  workers.post([&] {
    started.set_value();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Without this wait the stop could find the first call still queued and drop it.
  started.get_future().wait();
  // The only worker is busy, so this call stays in the queue until the stop.
  workers.post([&] { queuedRan = true; });
  workers.stop();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(queuedRan);
  EXPECT_FALSE(workers.post([&] { queuedRan = true; }));
  workers.stop();  // again: nothing left to do
  EXPECT_FALSE(queuedRan);
}

TEST(CallWorkersTest, CallsPostedFromManyThreadsAllRun) {
  std::atomic<int> ran = 0;
  constexpr int kThreads = 4, kEach = 200;
  std::promise<void> all;
  // Declared after the counter and the promise its calls use, so it is destroyed before them.
  callWorkers workers(3);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        workers.post([&] {
          if (++ran == kThreads * kEach) all.set_value();
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  all.get_future().wait();
  EXPECT_EQ(ran.load(), kThreads * kEach);
}

}  // namespace
}  // namespace ardvale::shell
