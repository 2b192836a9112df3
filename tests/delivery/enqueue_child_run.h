// Runs the enqueuing child program (enqueue_child.cpp) and kills it without
// warning, as a crash or a power cut would end the program
// (enqueue_child_run_linux.cpp, enqueue_child_run_win.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace ardvale::delivery::testing {

struct childRun {
  std::string output;   // everything the child wrote to its standard output
  bool killed = false;  // false when it ended on its own
};

// Starts the child on `dir` with sequence numbers from `firstSeq`, waits for
// its "ready" line, lets it enqueue for `lifetime` and then kills it.
childRun runEnqueuerAndKill(const std::filesystem::path& dir, long firstSeq,
                            std::chrono::microseconds lifetime);

}  // namespace ardvale::delivery::testing
