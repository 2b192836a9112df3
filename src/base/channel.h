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
    auto reg = ctx.onCancel(waker());
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed) return errChannelClosed();
      if (s_->items.size() < s_->capacity) break;
      if (ctx.doneNoCallbacks()) return givingUp(lock, ctx);
      waitLocked(lock, ctx);
    }
    s_->items.push_back(std::move(item));
    s_->changed.notify_all();
    return Error();
  }

  // Adds the item only if there is room at once.
  bool trySend(T item) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->items.size() >= s_->capacity) return false;
    s_->items.push_back(std::move(item));
    s_->changed.notify_all();
    return true;
  }

  // Waits for an item. Items sent before close() are still received; after
  // that errChannelClosed().
  Result<T> receive(const Context& ctx) {
    auto reg = ctx.onCancel(waker());
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (!s_->items.empty()) return popLocked();
      if (s_->closed) return fail(errChannelClosed());
      if (ctx.doneNoCallbacks()) return fail(givingUp(lock, ctx));
      waitLocked(lock, ctx);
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
  };

  // The cancel callback may outlive this call, so it holds the shared state.
  std::function<void()> waker() {
    return [s = s_] {
      std::lock_guard lock(s->mu);
      s->changed.notify_all();
    };
  }

  void waitLocked(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    if (auto deadline = ctx.deadline()) {
      s_->changed.wait_until(lock, *deadline);
    } else {
      s_->changed.wait(lock);
    }
  }

  // The context's cause, taken with the channel unlocked: noticing an expired
  // deadline runs cancel callbacks, and ours takes the channel's lock.
  Error givingUp(std::unique_lock<std::mutex>& lock, const Context& ctx) {
    lock.unlock();
    ctx.cancelled();
    return ctx.cause();
  }

  T popLocked() {
    T item = std::move(s_->items.front());
    s_->items.pop_front();
    s_->changed.notify_all();
    return item;
  }

  std::shared_ptr<Shared> s_;
};

}  // namespace ardvale
