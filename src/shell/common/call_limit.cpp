#include "shell/common/call_limit.h"

namespace ardvale::shell {

bool callLimit::tryTake() {
  int taken = taken_.load();
  do {
    if (taken >= most_) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + 1));
  return true;
}

void callLimit::release() {
  taken_.fetch_sub(1);
}

void postLimitedCall(callLimit& limit, callWorkers& workers,
                     std::function<Result<std::string>()> run,
                     std::function<void(Result<std::string>)> answer) {
  if (!limit.tryTake()) {
    answer(fail(Error::New(kTooManyCalls)));
    return;
  }
  const bool posted = workers.post([&limit, run = std::move(run), answer = std::move(answer)] {
    answer(run());
    limit.release();
  });
  // The workers are stopping: the program ends, and no one waits for the answer.
  if (!posted) limit.release();
}

}  // namespace ardvale::shell
