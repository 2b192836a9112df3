/*
 * Turns successive application states into log lines by comparing each one with the state before
 * it. The first state sets the baseline; each later one passes through the link, capture, region,
 * problem and delivery comparisons in turn, then replaces the stored state. New deliveries gather
 * in pending_ until a summary writes and clears them. Link calls write their lines directly,
 * without touching the stored state. Public methods take mu_ and the private helpers rely on it
 * being held, so neither a helper nor the line writer may call a public method of the same object.
 */
#include "core/support_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>
#include <utility>

#include "core/scrub.h"
#include "service/http_error.h"

namespace ardvale::core {
namespace {

constexpr std::string_view kMarketKind = "market";

// "HTTP 503" from a problem's sentence, empty when it names no status.
std::string httpStatusIn(const std::string& sentence) {
  // Compiled once, on the first call. The pattern is not anchored and the first match wins.
  static const std::regex status(R"(HTTP [1-5][0-9][0-9])");
  std::smatch found;
  return std::regex_search(sentence, found, status) ? found.str() : std::string();
}

std::string captureLine(const CaptureView& capture) {
  return capture.Detail.empty() ? capture.Status : capture.Status + " (" + capture.Detail + ")";
}

}  // namespace

std::string errorKindForLog(const Error& err) {
  // An HTTP refusal is looked for first, as its status says more than the kind.
  if (const auto* refusal = errors::as<service::HTTPError>(err)) {
    return fmt::format("HTTP {}", refusal->Status);
  }
  if (errors::as<service::TransportError>(err)) return std::string(errorKindNetwork);
  return std::string(errorKindUpload);
}

supportLog::supportLog(lineWriter write, wallClock now)
    : write_(std::move(write)), now_(std::move(now)) {}

void supportLog::write(const std::string& line) {
  // The state's texts are scrubbed already; a line is scrubbed again because
  // it outlives the session and is handed to support.
  if (write_) write_(scrubDiagnostic(line));
}

void supportLog::observe(const AppState& state) {
  std::lock_guard lock(mu_);
  if (!last_) {
    describeStart(state);
  } else {
    const AppState& before = *last_;
    // Only the loss of the link is told here; an approved link gets its line from linkEnded.
    if (before.Linked && !state.Linked) write("this computer is no longer linked");
    if (before.LinkSave != state.LinkSave) {
      if (state.LinkSave == linkSaveKeyringAsking) {
        write("saving the account link waits for the keyring to be unlocked");
      } else if (state.LinkSave == linkSaveFailed) {
        write("the account link could not be saved; it is kept until a later try saves it");
      }
    }
    noteCapture(before, state);
    noteRegion(before, state);
    // Must come before noteDeliveries: the summary a problem forces out then holds only batches
    // from earlier states, and this state's batches are counted after it.
    noteProblem(before, state);
    noteDeliveries(before, state);
  }
  // Must stay last, because `before` refers to the object overwritten here.
  last_ = state;
}

// Remembers the first market row, the newest, as already counted. Without this, the next state
// would report the rows present at start as new deliveries.
void supportLog::describeStart(const AppState& state) {
  for (const ActivityView& row : state.Activity) {
    if (row.Kind == kMarketKind) {
      lastMarketRow_ = row.ID;
      break;
    }
  }
  write(fmt::format("at start: {}, region {}, capture {}, {} batch(es) queued",
                    state.Linked ? "linked" : "not linked", state.Region,
                    captureLine(state.Capture), state.Delivery.QueuedBatches));
}

void supportLog::noteCapture(const AppState& before, const AppState& state) {
  const CaptureView& capture = state.Capture;
  // Only a change of status counts; a new detail under the same status writes nothing.
  if (capture.Status == before.Capture.Status) return;
  if (capture.Status == captureRunning) {
    std::string line = "capture started";
    if (!capture.Adapter.empty()) line += ": " + capture.Adapter;
    if (!state.Developer.NpcapVersion.empty()) line += "; " + state.Developer.NpcapVersion;
    write(line);
    return;
  }
  write(fmt::format("capture {}", captureLine(capture)));
}

void supportLog::noteRegion(const AppState& before, const AppState& state) {
  const CaptureView& capture = state.Capture;
  // Losing the detected region writes nothing, but finding it again afterwards does, even if it is
  // the same one.
  if (capture.DetectedRegion != before.Capture.DetectedRegion && !capture.DetectedRegion.empty()) {
    write("region detected: " + capture.DetectedRegion);
  }
  if (state.Region != before.Region) write("region saved: " + state.Region);
  // Written only when the conflict begins, not for each state during it.
  if (capture.RegionConflict && !before.Capture.RegionConflict) {
    write(
        fmt::format("region conflict: the game is on {}, the saved region is {}; "
                    "deliveries wait for the user to confirm",
                    capture.DetectedRegion, state.Region));
  } else if (!capture.RegionConflict && before.Capture.RegionConflict) {
    write("region conflict over");
  }
}

void supportLog::noteProblem(const AppState& before, const AppState& state) {
  const std::string& sentence = state.Delivery.LastError;
  if (state.ErrorKind.empty()) {
    if (!before.ErrorKind.empty()) write("problem over");
    return;
  }
  // The same problem carried from state to state is written once; a new sentence of the same kind
  // gets its own line.
  if (state.ErrorKind == before.ErrorKind && sentence == before.Delivery.LastError) return;
  // Deliveries before the problem are told first, so the lines keep their order.
  writeSummaryLocked(before);
  const std::string status = httpStatusIn(sentence);
  write(fmt::format("problem ({}{}): {}", state.ErrorKind, status.empty() ? "" : ", " + status,
                    sentence));
}

void supportLog::noteDeliveries(const AppState& before, const AppState& state) {
  std::string newest;
  std::int64_t batches = 0;
  // Rows run from newest to oldest, so counting stops at the last one counted: with market rows 9,
  // 8, 7 and lastMarketRow_ 7, two batches are new and 9 is remembered. If the remembered row is
  // not in the list, every market row counts.
  for (const ActivityView& row : state.Activity) {
    if (row.Kind != kMarketKind) continue;
    if (row.ID == lastMarketRow_) break;
    if (newest.empty()) newest = row.ID;
    ++batches;
  }
  if (batches > 0) {
    lastMarketRow_ = newest;
    pending_.batches += batches;
    // The session totals are running counts, so their growth is added: 40 to 55 adds 15. A total
    // that fell adds nothing.
    pending_.accepted +=
        std::max<std::int64_t>(state.Session.Uploaded - before.Session.Uploaded, 0);
    pending_.held +=
        std::max<std::int64_t>(state.Session.Quarantined - before.Session.Quarantined, 0);
  }
  if (state.Delivery.Detail != before.Delivery.Detail && !state.Delivery.Detail.empty()) {
    write("deliveries wait: " + state.Delivery.Detail);
  }
  // Written on each rise, with the total rather than the increase: going from 3 to 5 reports 5.
  if (state.Delivery.DroppedBatches > before.Delivery.DroppedBatches) {
    write(fmt::format("the queue was full: {} batch(es) dropped in all",
                      state.Delivery.DroppedBatches));
  }
  // lastSummaryAt_ starts at the clock's epoch, so the first deliveries are normally summed up at
  // once. Batches seen 20 seconds later wait for the first state at least a minute after that
  // summary; no timer writes them.
  if (now_() - lastSummaryAt_ >= kDeliverySummaryEvery) writeSummaryLocked(state);
}

void supportLog::writeSummaryLocked(const AppState& state) {
  // Returning before lastSummaryAt_ is set keeps an empty summary from delaying the next real one.
  if (!pending_.any()) return;
  write(fmt::format(
      "deliveries: {} batch(es) delivered, {} order(s) accepted, {} held for "
      "review; {} batch(es) queued",
      pending_.batches, pending_.accepted, pending_.held, state.Delivery.QueuedBatches));
  pending_ = {};
  lastSummaryAt_ = now_();
}

void supportLog::linkStarted() {
  std::lock_guard lock(mu_);
  write("account link started: a code was asked for");
}

void supportLog::linkStartFailed(const Error& err) {
  std::lock_guard lock(mu_);
  write("account link could not start: " + errorKindForLog(err));
}

void supportLog::linkEnded(std::string_view outcome, const Error& err) {
  std::lock_guard lock(mu_);
  if (outcome == "approved") {
    write("account link approved: this computer is linked");
  } else if (outcome == "error") {
    write("account link failed: " + errorKindForLog(err));
  } else {
    write(fmt::format("account link ended: {}", outcome));
  }
}

void supportLog::flush() {
  std::lock_guard lock(mu_);
  // Before the first state nothing can be pending. The summary clears the counts, so a second
  // flush does not repeat it.
  if (last_) writeSummaryLocked(*last_);
}

}  // namespace ardvale::core
