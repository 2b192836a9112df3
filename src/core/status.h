// The status record that the running session fills and hands out by value,
// with the helpers that fill its texts and the console view of it. Pure
// functions: no state, no locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "capture/backend.h"
#include "core/error_kinds.h"

namespace ardvale::core {

// A capture state is one of these texts.
using captureState = std::string;
inline constexpr std::string_view captureStopped = "stopped";
inline constexpr std::string_view captureRunning = "running";
inline constexpr std::string_view capturePaused = "paused";
inline constexpr std::string_view captureUnavailable = "unavailable";

// Everything the user learns about the running companion. A flat record,
// copied whole; it never holds the account token, only its fingerprint.
struct companionStatus {
  std::string DeviceLabel;
  std::string TokenFingerprint;
  std::string SavedRegion;
  std::string DetectedRegion;  // empty until the first detection
  bool RegionConflict = false;
  capture::npcapStatus Npcap;
  captureState Capture;
  std::string CaptureDetail;
  // What capture reads, as its backend said when this run started (the
  // adapters or the capture file); empty before a run.
  std::string CaptureSource;
  timefmt::SysTime MarketAt{};  // the zero time until the first delivery
  std::int64_t MarketApplied = 0;
  std::int64_t MarketQuarantined = 0;
  std::int64_t QueuedBatches = 0;
  std::int64_t QueuedObservations = 0;
  std::int64_t DroppedBatches = 0;
  std::int64_t DroppedObservations = 0;
  // Why queued batches wait when the service is not the reason (no region
  // detected yet, batches of another region, the computer not linked): a
  // notice, not an error. Empty when nothing waits for such a reason.
  std::string DeliveryDetail;
  timefmt::SysTime BankAt{};  // the zero time until the first bank upload
  std::int64_t BankRows = 0;
  std::int64_t BankLocations = 0;
  companionErrorKind ErrorKind;  // empty when there is no problem
  std::string Error;             // the user's sentence, empty when none
  // The session numbers its copies in the order it takes them, so that a
  // copy that reaches an observer late can be told from a newer one.
  std::uint64_t Sequence = 0;

  // The full-screen console text, ending with the "  > " prompt.
  std::string render() const;
};

// The application's phase for a status: "paused", "scanning" or "error" by
// the capture state, otherwise "ready" when linked and `previous` when not;
// an error in the status makes it "offline" (kind "network") or "error".
std::string phaseOf(const companionStatus& status, bool linked, std::string_view previous);

// This computer's label: its host name, or "my pc" when it has none.
std::string deviceLabel();
// The label for a host name as the system reported it.
std::string deviceLabelFor(std::string_view hostName);

// Tells which token is linked without showing any of it: tokens longer than
// 10 bytes show the first 6 and last 4 hex digits of their SHA-256 around
// "…"; shorter or empty ones show "connected".
std::string tokenFingerprint(std::string_view token);

// `value` made safe to print on a terminal: invalid UTF-8 repaired and every
// control character (C0, DEL, C1) shown as U+FFFD.
std::string printableText(std::string_view value);

// "none yet" for the zero time; otherwise the local time as
// "YYYY-MM-DD hh:mm:ss", " · " and `summary`.
std::string batchStatus(timefmt::SysTime at, std::string_view summary);

}  // namespace ardvale::core
