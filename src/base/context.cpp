/*
 * Implements cancellation as a tree of shared State nodes, each guarded by its own mutex.
 * cancelState records the cause and empties the callback and child lists in one locked step, then
 * wakes waiters, runs callbacks and recurses with that lock released. checkState turns a passed
 * deadline into an ordinary cancellation when cancelled(), cause() or a finished wait asks. A
 * cause is never replaced, so child() and onCancel() test it under the same lock that guards their
 * registration.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace ardvale {

const Error& errCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

const Error& errDeadlineExceeded() {
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error cause;  // set once
  std::optional<Clock::time_point> deadline;
  // Weak, because each child holds its parent strongly; two strong links would keep both alive
  // forever.
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 0;
  std::shared_ptr<State> parent;  // keeps the parent alive while a child waits on it
};

namespace {

using State = Context::State;

void cancelState(const std::shared_ptr<State>& state, const Error& cause) {
  std::vector<std::weak_ptr<State>> children;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->cause) return;
    state->cause = cause ? cause : errCanceled();
    // Taken out under the lock but run after it: a callback that asks this context for its cause
    // would otherwise lock the same mutex twice.
    children.swap(state->children);
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& weak : children) {
    if (auto child = weak.lock()) cancelState(child, cause);
  }
}

// Cancels `state` if its deadline has passed; true when it is cancelled.
bool checkState(const std::shared_ptr<State>& state) {
  bool expired = false;
  {
    std::lock_guard lock(state->mu);
    if (state->cause) return true;
    expired = state->deadline && Clock::now() >= *state->deadline;
  }
  // Called after the block above has unlocked, since cancelState takes the same mutex.
  if (expired) cancelState(state, errDeadlineExceeded());
  return expired;
}

}  // namespace

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  std::uint64_t id;
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Takes over the current registration so that its destructor removes the old callback; a plain
    // move of impl_ would leave that callback registered.
    Registration old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!impl_) return;
  // The registration may outlive the context. A callback that cancelState has already taken out is
  // no longer in the map, so it can still run after this.
  if (auto state = impl_->state.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(impl_->id);
  }
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  Error parentCause;
  {
    std::lock_guard lock(state_->mu);
    state->deadline = state_->deadline;
    parentCause = state_->cause;
    // Checked and registered under one lock, so a cancel either finds the child in the list or
    // leaves its cause here to copy.
    if (!parentCause) {
      // Drop children that are gone so long-lived parents stay small.
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(state);
    }
  }
  if (parentCause) state->cause = parentCause;
  return Context(state);
}

Context Context::withDeadline(Clock::time_point deadline) const {
  Context c = child();
  std::lock_guard lock(c.state_->mu);
  // A child can only shorten the inherited deadline: with 5 s left on the parent, asking for 10 s
  // keeps 5 s.
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::withTimeout(Clock::duration timeout) const {
  return withDeadline(Clock::now() + timeout);
}

void Context::cancel(Error cause) const { cancelState(state_, cause); }

bool Context::cancelled() const { return checkState(state_); }

bool Context::doneNoCallbacks() const {
  std::lock_guard lock(state_->mu);
  return state_->cause || (state_->deadline && Clock::now() >= *state_->deadline);
}

Error Context::cause() const {
  checkState(state_);
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitUntil(Clock::time_point when) const {
  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->cause) return true;
    Clock::time_point until = when;
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    if (Clock::now() >= until) break;
    state_->cv.wait_until(lock, until);
  }
  lock.unlock();
  // Reached at `when` or at the deadline, whichever is earlier; only the deadline makes this
  // cancel the context and return true.
  return checkState(state_);
}

bool Context::waitFor(Clock::duration timeout) const { return waitUntil(Clock::now() + timeout); }

void Context::wait() const {
  while (!waitUntil(Clock::now() + std::chrono::hours(24))) {
  }
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cause) {
      std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.impl_ = std::make_unique<Registration::Impl>(Registration::Impl{state_, id});
      return reg;
    }
  }
  // Already cancelled: runs on the caller's thread, unlocked, and the returned registration is
  // empty.
  fn();
  return reg;
}

}  // namespace ardvale
