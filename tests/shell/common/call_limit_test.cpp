/*
 * Holds the limit on calls in flight to its number, first on the bare counter and then through
 * postLimitedCall, which puts that counter in front of a pool of workers. The counter is tried by
 * one thread and then by eight at once. The posted calls are kept waiting on a shared future, so
 * the test decides when slots come back, and their answers gather in a locked list that the test
 * waits on. A slot has to return whether its call was answered or dropped.
 */
#include "shell/common/call_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ardvale::shell {
namespace {

TEST(CallLimitTest, TakesUpToTheLimitAndAgainOnceASlotIsBack) {
  callLimit limit(3);
  EXPECT_TRUE(limit.tryTake());
  EXPECT_TRUE(limit.tryTake());
  EXPECT_TRUE(limit.tryTake());
  EXPECT_FALSE(limit.tryTake());
  EXPECT_FALSE(limit.tryTake());  // a refusal takes nothing
  limit.release();
  EXPECT_TRUE(limit.tryTake());
  EXPECT_FALSE(limit.tryTake());
}

TEST(CallLimitTest, ThreadsTakingAndGivingBackNeverHoldMoreThanTheLimit) {
  // Twice as many threads as slots, so that takes can collide and be refused.
  constexpr int kMost = 4, kThreads = 8, kEach = 5000;
  callLimit limit(kMost);
  std::atomic<int> holding = 0, mostHeld = 0, taken = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // A refused turn is skipped, not retried, so the total taken may be well below 8 * 5000.
        if (!limit.tryTake()) continue;
        ++taken;
        const int now = ++holding;
        int seen = mostHeld.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // once this thread's count is stored or another has stored one at least as high.
        while (now > seen && !mostHeld.compare_exchange_weak(seen, now)) {
        }
        // Counted down before the slot goes back. In the other order another thread could take the
        // freed slot first and a fifth holder would be counted under a limit of 4.
        --holding;
        limit.release();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(taken.load(), 0);
  EXPECT_LE(mostHeld.load(), kMost);
  // Every slot came back.
  for (int i = 0; i < kMost; ++i) EXPECT_TRUE(limit.tryTake());
  EXPECT_FALSE(limit.tryTake());
}

// The answers a test's calls were given, in the order they came.
struct answers {
  std::mutex mu;
  std::condition_variable added;
  std::vector<Result<std::string>> given;
  void add(Result<std::string> result) {
    std::lock_guard lock(mu);
    given.push_back(std::move(result));
    added.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return given.size();
  }
  void waitFor(std::size_t count) {
    std::unique_lock lock(mu);
    // The predicate is checked under the lock before sleeping, so answers that came before the
    // wait are not missed.
    added.wait(lock, [&] { return given.size() >= count; });
  }
};

TEST(PostLimitedCallTest, CallsPastTheLimitAreRefusedAtOnceAndNeverRun) {
  callLimit limit;  // the programs' own limit
  std::promise<void> let;
  std::shared_future<void> go = let.get_future().share();
  answers held;
  std::atomic<int> ran = 0;
  {
    // Fewer workers than slots: waiting calls count as well as running ones.
    callWorkers workers(4);
    for (int i = 0; i < kMaxCallsInFlight; ++i) {
      postLimitedCall(
          limit, workers,
          [go, &ran]() -> Result<std::string> {
            go.wait();
            ++ran;
            return "done";
          },
          [&held](Result<std::string> result) { held.add(std::move(result)); });
    }
    for (int i = 0; i < 100; ++i) {
      // Captured by reference below, which works because a refusal is answered inside
      // postLimitedCall, before this variable goes.
      bool answered = false;
      postLimitedCall(
          limit, workers,
          [&ran]() -> Result<std::string> {
            ++ran;
            return "ran past the limit";
          },
          [&answered](Result<std::string> result) {
            answered = true;
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), kTooManyCalls);
          });
      EXPECT_TRUE(answered) << "call " << i << " past the limit was not answered at once";
    }
    EXPECT_EQ(held.count(), 0u);
    let.set_value();
    held.waitFor(kMaxCallsInFlight);
    // Joins the workers: the last slots are given back after their answers.
  }
  EXPECT_EQ(ran.load(), kMaxCallsInFlight);
  ASSERT_EQ(held.count(), static_cast<std::size_t>(kMaxCallsInFlight));
  // Read without the lock: the workers that added to the list are joined by now.
  for (const auto& result : held.given) EXPECT_EQ(result.value_or("failed"), "done");

  // The answered calls gave their slots back: a new one runs.
  callWorkers workers(1);
  std::promise<Result<std::string>> next;
  postLimitedCall(
      limit, workers, []() -> Result<std::string> { return "again"; },
      [&next](Result<std::string> result) { next.set_value(std::move(result)); });
  EXPECT_EQ(next.get_future().get().value_or("failed"), "again");
}

TEST(PostLimitedCallTest, CallsThatStoppedWorkersDropGiveTheirSlotsBack) {
  callLimit limit(2);
  {
    callWorkers stopped(1);
    stopped.stop();
    for (int i = 0; i < 5; ++i) {
      postLimitedCall(
          limit, stopped, []() -> Result<std::string> { return "never"; },
          [](Result<std::string>) { ADD_FAILURE() << "a dropped call was answered"; });
    }
  }
  // Five calls went through a limit of 2. Had dropped calls kept their slots, the third would have
  // been refused, and so answered, and these takes would fail.
  EXPECT_TRUE(limit.tryTake());
  EXPECT_TRUE(limit.tryTake());
}

}  // namespace
}  // namespace ardvale::shell
