/*
 * Carries framed messages over a non-blocking socket with GLib watches. Outgoing messages are
 * framed into unsent_ and written at once as far as the socket takes them; a write watch sends the
 * rest. Incoming bytes pass through reader_ into received_, which is handed to the receiver in
 * limited turns, with reading paused while a backlog remains. Failures and the peer's departure
 * both end in close, which may run a handler that destroys the channel, so after a false result no
 * member may be touched.
 */
#include "shell/common/message_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ardvale::shell {

messageChannel::messageChannel(int fd, receiver onMessage, closer onClosed)
    : fd_(fd), onMessage_(std::move(onMessage)), onClosed_(std::move(onClosed)) {
  // writeSome counts on EAGAIN to learn that the socket is full; on a blocking socket it would
  // hold up the main loop instead.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  watchReadable();
}

void messageChannel::watchReadable() {
  readWatch_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                             onReadable, this);
}

// Destruction does not call onClosed_. Clearing the flag tells a deliverSome still on the stack
// that its channel is gone.
messageChannel::~messageChannel() {
  *alive_ = false;
  if (readWatch_) g_source_remove(readWatch_);
  if (writeWatch_) g_source_remove(writeWatch_);
  if (turnWatch_) g_source_remove(turnWatch_);
  if (fd_ >= 0) ::close(fd_);
}

void messageChannel::send(std::string_view message) {
  if (fd_ < 0) return;
  if (message.size() > kMaxFrameBytes) {
    close(Error::New("a message of " + std::to_string(message.size()) + " bytes is too large"));
    return;
  }
  if (unsent_.size() + message.size() > kMaxUnsentBytes) {
    close(Error::New("the other side stopped reading"));
    return;
  }
  unsent_ += frameMessage(message);
  // A write watch already set means earlier bytes are waiting, and it will send these after them.
  // Otherwise the write is tried at once, and a watch is added only for what the socket did not
  // take.
  if (writeWatch_ == 0 && writeSome() && !unsent_.empty()) {
    writeWatch_ = g_unix_fd_add(fd_, G_IO_OUT, onWritable, this);
  }
}

bool messageChannel::writeSome() {
  while (!unsent_.empty()) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error here, where SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd_, unsent_.data(), unsent_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      unsent_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket counts as success, so callers look at unsent_ to see whether anything is left.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    close(Error::New(std::string("cannot write to the other side: ") + std::strerror(errno)));
    return false;
  }
  return true;
}

gboolean messageChannel::onWritable(gint, GIOCondition, gpointer self) {
  auto* channel = static_cast<messageChannel*>(self);
  if (!channel->writeSome()) return G_SOURCE_REMOVE;  // close() already removed the watch
  if (!channel->unsent_.empty()) return G_SOURCE_CONTINUE;
  channel->writeWatch_ = 0;
  return G_SOURCE_REMOVE;
}

void messageChannel::flush(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && !unsent_.empty() && writeSome() && !unsent_.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The result is not needed: after a timeout, a signal or a ready socket alike, the loop tries
    // to write again and then checks the time left.
    pollfd wait{fd_, POLLOUT, 0};
    ::poll(&wait, 1, static_cast<int>(left.count()));
  }
}

gboolean messageChannel::onReadable(gint, GIOCondition, gpointer self) {
  auto* channel = static_cast<messageChannel*>(self);
  char buffer[64 * 1024];
  ssize_t n = 0;
  do {
    n = ::read(channel->fd_, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    // Zeroed first so that close does not remove the source that is being dispatched, which
    // returning G_SOURCE_REMOVE ends.
    channel->readWatch_ = 0;  // removed by returning
    channel->close(n == 0 ? Error()
                          : Error::New(std::string("cannot read from the other side: ") +
                                       std::strerror(errno)));
    return G_SOURCE_REMOVE;
  }
  auto messages = channel->reader_.feed({buffer, static_cast<std::size_t>(n)});
  if (!messages) {
    channel->readWatch_ = 0;
    channel->close(messages.error());
    return G_SOURCE_REMOVE;
  }
  for (auto& message : *messages) channel->received_.push_back(std::move(message));
  if (!channel->deliverSome()) return G_SOURCE_REMOVE;  // the watch is gone already
  if (channel->received_.empty()) return G_SOURCE_CONTINUE;
  // The rest is handed on in the next turns; until then the socket stays
  // unread, and the peer's writes wait on it.
  channel->readWatch_ = 0;
  // A timeout source has the same default priority as the socket watches, where an idle source
  // would wait behind them. Of 150 messages from one read, 64 go out at once, 64 in the first turn
  // and 22 in the second, after which reading resumes.
  channel->turnWatch_ = g_timeout_add(0, onTurn, channel);
  return G_SOURCE_REMOVE;
}

gboolean messageChannel::onTurn(gpointer self) {
  auto* channel = static_cast<messageChannel*>(self);
  if (!channel->deliverSome()) return G_SOURCE_REMOVE;  // the watch is gone already
  if (!channel->received_.empty()) return G_SOURCE_CONTINUE;
  channel->turnWatch_ = 0;
  channel->watchReadable();
  return G_SOURCE_REMOVE;
}

bool messageChannel::deliverSome() {
  // A copy of the pointer on the stack, since the flag must still be readable after a handler has
  // destroyed the channel and its members.
  const std::shared_ptr<bool> alive = alive_;
  for (std::size_t i = 0; i < kMessagesPerTurn && !received_.empty(); ++i) {
    // Taken off the queue before the handler runs, because the handler may close the channel,
    // which clears received_.
    std::string message = std::move(received_.front());
    received_.pop_front();
    onMessage_(std::move(message));
    if (!*alive) return false;  // the handler destroyed the channel
    if (fd_ < 0) return false;
  }
  return true;
}

void messageChannel::close(const Error& why) {
  if (fd_ < 0) return;
  if (readWatch_) g_source_remove(readWatch_);
  if (writeWatch_) g_source_remove(writeWatch_);
  if (turnWatch_) g_source_remove(turnWatch_);
  readWatch_ = writeWatch_ = turnWatch_ = 0;
  ::close(fd_);
  fd_ = -1;
  unsent_.clear();
  received_.clear();
  // Comes last, since the handler may destroy the channel. By now fd_ is -1, so a send or a second
  // close from inside it does nothing.
  if (onClosed_) onClosed_(why);
}

}  // namespace ardvale::shell
