/*
 * Exercises a bounded channel through its waiting calls, which take a context, and its immediate
 * try calls, first on one thread and then across several. The two kinds of send report in opposite
 * senses: send returns an error, so false means success, while trySend returns true on success.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ardvale {
namespace {

using namespace std::chrono_literals;

TEST(Channel, KeepsOrderAndBound) {
  Channel<int> ch(2);
  Context ctx = Context::background();
  EXPECT_FALSE(ch.send(ctx, 1));
  EXPECT_TRUE(ch.trySend(2));
  EXPECT_FALSE(ch.trySend(3));  // full
  EXPECT_EQ(*ch.receive(ctx), 1);
  EXPECT_EQ(*ch.tryReceive(), 2);
  EXPECT_FALSE(ch.tryReceive());
}

TEST(Channel, BlockedSendAndReceiveGiveUpOnCancel) {
  Channel<int> full(1);
  Context ctx = Context::background();
  ASSERT_TRUE(full.trySend(0));
  const Error cause = Error::New("stopped");
  // The cancel has to come from a second thread, since this one blocks in a send to a full channel
  // that nobody reads.
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel(cause);
  });
  Error sent = full.send(ctx, 1);
  canceller.join();
  EXPECT_TRUE(errors::is(sent, cause));

  Channel<int> empty(1);
  auto got = empty.receive(Context::background().withTimeout(10ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::is(got.error(), errDeadlineExceeded()));
}

TEST(Channel, CloseDrainsThenFails) {
  Channel<std::string> ch(4);
  Context ctx = Context::background();
  ASSERT_FALSE(ch.send(ctx, "a"));
  ch.close();
  EXPECT_TRUE(errors::is(ch.send(ctx, "b"), errChannelClosed()));
  EXPECT_EQ(*ch.receive(ctx), "a");
  EXPECT_TRUE(errors::is(ch.receive(ctx).error(), errChannelClosed()));
}

TEST(Channel, ManyProducersOneConsumerLoseNothing) {
  Channel<int> ch(3);
  Context ctx = Context::background();
  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer 2 sends 1000 to 1499: the ranges never overlap, so each value is its own index in
      // seen.
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(ch.send(ctx, p * kEach + i));
    });
  }
  std::vector<int> seen(kProducers * kEach, 0);
  // Receiving must come before the joins. With room for only 3 values, producers stay blocked
  // until somebody reads, and joining first would hang.
  for (int i = 0; i < kProducers * kEach; ++i) ++seen[*ch.receive(ctx)];
  for (auto& t : producers) t.join();
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace ardvale
