// The program's story for support: one line each time something a supporter
// asks about changes (the link, capture, the region, a problem), told from
// the states the companion service hands out. Deliveries are summed up, one
// line per minute at most, so that a busy market never floods the log.
// Lines carry no token and no device code: they are made from the page's
// state, which holds neither, and from error kinds and HTTP statuses alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/app_state.h"

namespace ardvale::core {

using lineWriter = std::function<void(const std::string& line)>;
using wallClock = std::function<std::chrono::system_clock::time_point()>;

// At most one delivery summary in this time, unless the outcome changes.
inline constexpr std::chrono::minutes kDeliverySummaryEvery{1};

// Thread-safe: lines are written in the order of the calls, one at a time.
class supportLog {
 public:
  explicit supportLog(lineWriter write, wallClock now = std::chrono::system_clock::now);

  // A state the service handed out, in the order it handed them out. The
  // first one is described whole.
  void observe(const AppState& state);

  // The account link: asked for a code, and how the asking ended.
  void linkStarted();
  void linkStartFailed(const Error& err);
  // `outcome` is "approved", "expired" or "error" (with `err`).
  void linkEnded(std::string_view outcome, const Error& err = {});

  // Writes the deliveries not summed up yet; the program is ending.
  void flush();

 private:
  struct deliveryCounts {
    std::int64_t batches = 0;
    std::int64_t accepted = 0;
    std::int64_t held = 0;
    bool any() const { return batches > 0; }
  };

  void describeStart(const AppState& state);
  void noteCapture(const AppState& before, const AppState& state);
  void noteRegion(const AppState& before, const AppState& state);
  void noteProblem(const AppState& before, const AppState& state);
  void noteDeliveries(const AppState& before, const AppState& state);
  void writeSummaryLocked(const AppState& state);
  void write(const std::string& line);

  const lineWriter write_;
  const wallClock now_;
  std::mutex mu_;
  std::optional<AppState> last_;
  std::string lastMarketRow_;  // the newest delivery row counted
  deliveryCounts pending_;
  std::chrono::system_clock::time_point lastSummaryAt_{};
};

// The kind of an error for the log: "network" when no reply came, "HTTP
// <status>" when the service refused, else "upload". Never its message.
std::string errorKindForLog(const Error& err);

}  // namespace ardvale::core
