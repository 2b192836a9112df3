// How many page calls a desktop program answers at once, waiting for a worker
// or running. The page makes a few at a time; a page that calls faster than
// the calls return is told so at once, since waiting calls and their replies
// would otherwise pile up without end.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "base/error.h"
#include "shell/common/call_workers.h"

namespace ardvale::shell {

inline constexpr int kMaxCallsInFlight = 16;
// The reply's error to a call past the limit.
inline constexpr const char* kTooManyCalls = "too many calls at once; try again";

// The count of calls taken and not yet answered; any thread may take or give
// back a slot.
class callLimit {
 public:
  explicit callLimit(int most = kMaxCallsInFlight) : most_(most) {}
  callLimit(const callLimit&) = delete;
  callLimit& operator=(const callLimit&) = delete;

  // Takes a slot for one call; false, and nothing taken, when all are taken.
  bool tryTake();
  // Gives back a slot once its call has been answered (or will never be).
  void release();

 private:
  const int most_;
  std::atomic<int> taken_ = 0;
};

// Runs a page call on `workers` and hands its result to `answer` from the
// worker; with every slot of `limit` taken, `answer` is given kTooManyCalls at
// once on the calling thread instead. The slot goes back after `answer`.
void postLimitedCall(callLimit& limit, callWorkers& workers,
                     std::function<Result<std::string>()> run,
                     std::function<void(Result<std::string>)> answer);

}  // namespace ardvale::shell
