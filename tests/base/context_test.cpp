/*
 * Checks how cancellation travels through a tree of contexts: down from parent to child, never up,
 * and carrying the first cause given. Deadlines are treated as another source of cancellation,
 * with their own cause. The waits and callbacks that depend on cancellation are tested on the same
 * objects, partly with a second thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace ardvale {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenWithTheFirstCause) {
  Context root = Context::background();
  Context child = root.child();
  Context grandchild = child.child();
  const Error shutdown = Error::New("shutting down");
  root.cancel(shutdown);
  root.cancel(Error::New("later cause is ignored"));
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_TRUE(errors::is(grandchild.cause(), shutdown));
  // A child made after cancellation starts cancelled.
  EXPECT_TRUE(errors::is(root.child().cause(), shutdown));
}

TEST(Context, ChildCancelLeavesParentLive) {
  Context root = Context::background();
  Context child = root.child();
  child.cancel();
  EXPECT_TRUE(errors::is(child.cause(), errCanceled()));
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(root.cause());
}

TEST(Context, DeadlineEndsWaitsAndCancels) {
  Context ctx = Context::background().withTimeout(20ms);
  // True means the context ended during the wait, here after about 20ms of the 10s allowed; a wait
  // that merely runs out of time returns false.
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_TRUE(errors::is(ctx.cause(), errDeadlineExceeded()));
  // A child's deadline never outlasts its parent's.
  Context parent = Context::background().withTimeout(1h);
  // The deadlines asked for are 1h, 5ms and 1h from the top down, so the innermost context must
  // keep the 5ms one.
  Context tighter = parent.withTimeout(5ms);
  Context looser = tighter.withTimeout(1h);
  EXPECT_EQ(looser.deadline(), tighter.deadline());
}

TEST(Context, WaitReturnsWhenCancelledFromAnotherThread) {
  Context ctx = Context::background();
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  EXPECT_TRUE(ctx.waitFor(1h));
  canceller.join();
  EXPECT_FALSE(Context::background().waitFor(1ms));
}

TEST(Context, OnCancelRunsOnceAndNotAfterRegistrationEnds) {
  Context ctx = Context::background();
  int calls = 0;
  int dropped = 0;
  // The returned registration must be kept in a variable, because the callback is withdrawn when
  // that object is destroyed.
  auto reg = ctx.onCancel([&] { ++calls; });
  { auto gone = ctx.onCancel([&] { ++dropped; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto lateReg = ctx.onCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

}  // namespace
}  // namespace ardvale
