// One program captures and delivers per user's configuration: `ardvale-cli
// run` holds the desktop program's single-instance lock while it runs, and
// does not start while the desktop program (or another run) holds it. Both
// would otherwise capture the same traffic and deliver every batch twice from
// one queue folder.
#pragma once

#include <memory>

#include "base/error.h"

namespace ardvale::cli {

inline constexpr const char* kAnotherCompanionRuns =
    "Ardvale Companion is already running for this user; quit it first";

// Held for the life of a run; releases the lock when destroyed.
class runLock {
 public:
  virtual ~runLock() = default;
};

// The lock, or null when another program holds it. An error when it cannot
// be told whether another program runs.
Result<std::unique_ptr<runLock>> takeRunLock();

}  // namespace ardvale::cli
