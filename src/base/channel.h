// A bounded first-in first-out queue between threads. send and receive wait
// for room or for an item and give up when their Context is cancelled or the
// channel is closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace ardvale {

const Error& errChannelClosed();  // "channel closed"

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : s_(std::make_shared<Shared>()) {
    s_->capacity = capacity == 0 ? 1 : capacity;
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits for room; fails with the context's cause or errChannelClosed().
  Error send(const Context& ctx, T item) {
    std::unique_lock lock(s_->mu);
    if (!s_->closed && s_->items.size() < s_->capacity) {
      pushLocked(std::move(item));
      return Error();
    }
    // Only a send that waits needs to hear of the context's cancellation.
    lock.unlock();
    auto reg = ctx.onCancel(waker());
    lock.lock();
    for (;;) {
      if (s_->closed) return errChannelClosed();
      if (s_->items.size() < s_->capacity) break;
      if (ctx.doneNoCallbacks()) return givingUp(lock, ctx);
      waitLocked(lock, ctx, s_->sendersWaiting);
    }
    pushLocked(std::move(item));
    return Error();
  }

  // Adds the item only if there is room at once.
  bool trySend(T item) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    pushLocked(std::move(item));
    return true;
  }

  // Waits for an item. Items sent before close() are still received; after
  // that errChannelClosed().
  Result<T> receive(const Context& ctx) {
    std::unique_lock lock(s_->mu);
    if (!s_->items.empty()) return popLocked();
    if (s_->closed) return fail(errChannelClosed());
    lock.unlock();
    auto reg = ctx.onCancel(waker());
    lock.lock();
    for (;;) {
      if (!s_->items.empty()) return popLocked();
      if (s_->closed) return fail(errChannelClosed());
      if (ctx.doneNoCallbacks()) return fail(givingUp(lock, ctx));
      waitLocked(lock, ctx, s_->receiversWaiting);
    }
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return popLocked();
  }

  void close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->changed.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  std::size_t capacity() const { return s_->capacity; }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity = 1;
    bool closed = false;
    // Threads waiting in send / receive: the other side wakes them only when
    // there are any, so a channel that never runs full or empty makes no
    // system calls.
    std::size_t sendersWaiting = 0;
    std::size_t receiversWaiting = 0;
  };

  // The cancel callback may outlive this call, so it holds the shared state.
  std::function<void()> waker() {
    return [s = s_] {
      std::lock_guard lock(s->mu);
      s->changed.notify_all();
    };
  }

  void waitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx, std::size_t& waiting) {
    ++waiting;
    if (auto deadline = ctx.deadline()) {
      s_->changed.wait_until(lock, *deadline);
    } else {
      s_->changed.wait(lock);
    }
    --waiting;
  }

  // The context's cause, taken with the channel unlocked: noticing an expired
  // deadline runs cancel callbacks, and ours takes the channel's lock.
  Error givingUp(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    lock.unlock();
    ctx.cancelled();
    return ctx.cause();
  }

  void pushLocked(T item) {
    s_->items.push_back(std::move(item));
    if (s_->receiversWaiting > 0) s_->changed.notify_all();
  }

  T popLocked() {
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    if (s_->sendersWaiting > 0) s_->changed.notify_all();
    return item;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace ardvale
