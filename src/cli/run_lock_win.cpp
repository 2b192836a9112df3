#include "cli/run_lock.h"
#include "platform/single_instance_win.h"
#include "platform/windows_helpers_win.h"

namespace ardvale::cli {

namespace {

// The instance's mutex, and beside it the one that says the command line
// holds it.
class instanceMutexes : public runLock {
 public:
  instanceMutexes(HANDLE instance, HANDLE cli) : instance_(instance), cli_(cli) {}

 private:
  platform::win::ownedHandle instance_;
  platform::win::ownedHandle cli_;
};

}  // namespace

Result<std::unique_ptr<runLock>> takeRunLock() {
  platform::instanceOutcome instance = platform::claimInstance(platform::kInstanceMutex);
  if (instance.claim == platform::instanceClaim::anotherRuns) return std::unique_ptr<runLock>();
  if (instance.claim == platform::instanceClaim::unknown) return fail(Error::New(instance.why));
  // Taken second, so that it never names a holder that is not one.
  HANDLE cli = CreateMutexW(nullptr, FALSE, platform::kCliInstanceMutex);
  return std::unique_ptr<runLock>(new instanceMutexes(instance.held, cli));
}

}  // namespace ardvale::cli
