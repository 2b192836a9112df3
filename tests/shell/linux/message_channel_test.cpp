#include "shell/common/message_channel.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ardvale::shell {
namespace {

// Runs the default main context until `done` holds, or fails after a while.
void runUntil(const std::function<bool()>& done) {
  const gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  while (!done()) {
    ASSERT_LT(g_get_monotonic_time(), end) << "timed out";
    g_main_context_iteration(nullptr, TRUE);
  }
}

struct endPoint {
  std::vector<std::string> received;
  std::optional<Error> closed;  // set once: empty Error for the peer ending
  std::unique_ptr<messageChannel> channel;

  explicit endPoint(int fd)
      : channel(std::make_unique<messageChannel>(
            fd, [this](std::string message) { received.push_back(std::move(message)); },
            [this](const Error& why) { closed = why; })) {}
};

std::pair<int, int> socketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

TEST(MessageChannelTest, MessagesArriveWholeAndInOrderBothWays) {
  auto [a, b] = socketPair();
  endPoint left(a), right(b);
  // Larger than a socket's buffer: the rest waits until the peer reads.
  const std::string large(8 << 20, 'x');
  const std::vector<std::string> sent = {"{\"n\":1}", large, "", "{\"n\":3}"};
  for (const auto& message : sent) left.channel->send(message);
  right.channel->send("back");
  runUntil([&] { return right.received.size() == sent.size() && left.received.size() == 1; });
  EXPECT_EQ(right.received, sent);
  EXPECT_EQ(left.received, std::vector<std::string>{"back"});
  EXPECT_FALSE(left.closed);
  EXPECT_FALSE(right.closed);
}

TEST(MessageChannelTest, APeerThatEndsClosesTheChannelWithoutAnError) {
  auto [a, b] = socketPair();
  endPoint left(a);
  {
    endPoint right(b);
    right.channel->send("last words");
    right.channel->flush(std::chrono::seconds(1));
  }
  runUntil([&] { return left.closed.has_value(); });
  EXPECT_EQ(left.received, std::vector<std::string>{"last words"});
  EXPECT_FALSE(*left.closed) << left.closed->message();
  EXPECT_FALSE(left.channel->isOpen());
  left.channel->send("dropped");  // harmless once closed
}

TEST(MessageChannelTest, AnOversizedFrameOrAPeerThatStopsReadingClosesWithWhy) {
  {
    auto [a, b] = socketPair();
    endPoint left(a);
    const unsigned char header[4] = {0x7f, 0xff, 0xff, 0xff};
    ASSERT_EQ(write(b, header, 4), 4);
    runUntil([&] { return left.closed.has_value(); });
    ASSERT_TRUE(*left.closed);
    EXPECT_EQ(left.closed->message(), "a message of 2147483647 bytes is too large");
    close(b);
  }
  {
    auto [a, b] = socketPair();  // `b` is never read
    endPoint left(a);
    const std::string chunk(1 << 20, 'y');
    for (std::size_t sent = 0; sent <= kMaxUnsentBytes / chunk.size() && !left.closed; ++sent) {
      left.channel->send(chunk);
    }
    ASSERT_TRUE(left.closed);
    EXPECT_EQ(left.closed->message(), "the other side stopped reading");
    close(b);
  }
}

TEST(MessageChannelTest, AHandlerMayDestroyItsChannel) {
  auto [a, b] = socketPair();
  endPoint right(b);
  int seen = 0;
  std::unique_ptr<messageChannel> left;
  left = std::make_unique<messageChannel>(
      a,
      [&](std::string) {
        ++seen;
        left.reset();  // as an owner does when the other side says goodbye
      },
      [](const Error&) {});
  right.channel->send("one");
  right.channel->send("two");
  runUntil([&] { return left == nullptr; });
  EXPECT_EQ(seen, 1);
  runUntil([&] { return right.closed.has_value(); });
}

// A peer that floods the channel does not hold the main loop: a timer due
// meanwhile runs while most of the flood still waits, and every message
// still arrives, in order, followed by the peer's end.
TEST(MessageChannelTest, AFloodIsHandedOnAFewMessagesATurn) {
  auto [a, b] = socketPair();
  endPoint left(a);
  constexpr int kFlood = 10000;
  std::string frames;
  for (int i = 0; i < kFlood; ++i) frames += frameMessage(std::to_string(i));
  ASSERT_EQ(write(b, frames.data(), frames.size()), static_cast<ssize_t>(frames.size()));
  close(b);
  // What had arrived when a timer due at once ran.
  struct timerView {
    endPoint* end;
    std::optional<std::size_t> seen;
  } view{&left, std::nullopt};
  g_timeout_add(
      0,
      +[](gpointer data) -> gboolean {
        auto* view = static_cast<timerView*>(data);
        view->seen = view->end->received.size();
        return G_SOURCE_REMOVE;
      },
      &view);
  runUntil([&] { return left.closed.has_value(); });
  ASSERT_TRUE(view.seen);
  EXPECT_LE(*view.seen, 2 * kMessagesPerTurn);
  ASSERT_EQ(left.received.size(), std::size_t{kFlood});
  for (int i = 0; i < kFlood; ++i) ASSERT_EQ(left.received[i], std::to_string(i));
  EXPECT_FALSE(*left.closed);
}

}  // namespace
}  // namespace ardvale::shell
