// Cancellation shared by a tree of workers. A Context is cancelled once, with
// a cause; children are cancelled with their parent. Deadlines are checked
// whenever the context is asked, so no timer thread is needed; waits are
// bounded by the deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace ardvale {

using Clock = std::chrono::steady_clock;

// Causes given when nothing more specific is known.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A root context that is never cancelled unless cancel() is called.
  static Context background();

  // A context cancelled together with this one, or earlier by its own cancel().
  Context child() const;
  // A child that also ends at `deadline` with errDeadlineExceeded().
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  // Cancels this context and its children. The first cause wins; an empty
  // cause becomes errCanceled().
  void cancel(Error cause = Error()) const;

  bool cancelled() const;
  // True once cancel() was called or the deadline has passed, without running
  // any onCancel callback on this thread (safe while holding other locks).
  bool doneNoCallbacks() const;
  // The cancellation cause, or no error while the context is live.
  Error cause() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context is cancelled or `timeout` passes; true when
  // cancelled.
  bool waitFor(Clock::duration timeout) const;
  bool waitUntil(Clock::time_point when) const;
  void wait() const;

  // Runs `fn` once when the context is cancelled (at once if it already is),
  // until the returned registration is destroyed. `fn` runs on the cancelling
  // thread and must not block.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ardvale
