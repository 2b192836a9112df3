// `ardvale-cli run`: the companion without a desktop. Captures live on every
// usable adapter (or replays a capture file through the same pipeline),
// delivers market batches to the configured service and keeps the status on
// the console.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace ardvale::cli {

struct runArgs {
  std::string replay;  // capture file to replay; empty: live capture
  std::string device;  // only this adapter
  int port = 5056;
  bool developer = false;  // a few more lines on standard error
  int drainTimeoutSeconds = 60;
};

// Parses the arguments after "run"; the error is the line for the user.
Result<runArgs> parseRunArgs(const std::vector<std::string>& args);

// Exit status: 0 done; 1 another companion runs for this user, or the
// configuration or the capture failed; 3 a replay left batches that could
// still be delivered when its drain time ran out.
int runCompanion(const runArgs& args, std::ostream& out, std::ostream& err);

inline constexpr int kExitBatchesLeft = 3;

}  // namespace ardvale::cli
