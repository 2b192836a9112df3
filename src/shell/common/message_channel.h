// One end of a private stream socket between the companion and its window
// program, carrying framed messages (page_messages.h) on the GLib main loop.
// Sending never blocks the loop: what the peer has not read yet waits in a
// bounded queue. Receiving never holds the loop either: each turn of the
// loop reads at most one buffer and hands on at most kMessagesPerTurn
// messages, and the socket is left unread while messages wait, so a peer
// that floods the channel is slowed to the pace of its messages' handling
// and signals and timers still run between them.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shell/common/page_messages.h"

namespace ardvale::shell {

// What the peer may leave unread before it counts as hung.
inline constexpr std::size_t kMaxUnsentBytes = 64 << 20;
// Messages handed on in one turn of the main loop: enough that a page's
// burst of calls goes in a turn or two, few enough that a turn stays short.
inline constexpr std::size_t kMessagesPerTurn = 64;

class messageChannel {
 public:
  using receiver = std::function<void(std::string message)>;
  // Once, when the peer has gone (no error) or the stream cannot be
  // trusted any more (why).
  using closer = std::function<void(const Error& why)>;

  // Takes `fd`, a connected stream socket. Main loop only, like every member.
  // The handlers run on the main loop and may destroy the channel.
  messageChannel(int fd, receiver onMessage, closer onClosed);
  ~messageChannel();
  messageChannel(const messageChannel&) = delete;
  messageChannel& operator=(const messageChannel&) = delete;

  // Queues `message` for the peer; dropped once the channel has closed.
  void send(std::string_view message);
  bool isOpen() const { return fd_ >= 0; }
  // Waits up to `limit` for the queue to empty: the last words before this
  // process ends.
  void flush(std::chrono::milliseconds limit);

 private:
  static gboolean onReadable(gint fd, GIOCondition condition, gpointer self);
  static gboolean onWritable(gint fd, GIOCondition condition, gpointer self);
  static gboolean onTurn(gpointer self);
  // Hands on up to kMessagesPerTurn received messages; false once the
  // channel has closed or been destroyed.
  bool deliverSome();
  void watchReadable();
  bool writeSome();  // false once the channel has closed
  void close(const Error& why);

  int fd_;
  receiver onMessage_;
  closer onClosed_;
  frameReader reader_;
  std::deque<std::string> received_;  // read, not yet handed on
  std::string unsent_;
  guint readWatch_ = 0;
  guint writeWatch_ = 0;
  guint turnWatch_ = 0;  // hands on what waits in received_, one turn at a time
  // Cleared when the channel is destroyed, so a handler that destroys it
  // stops the dispatch of the messages after its own.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ardvale::shell
