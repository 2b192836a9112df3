#include "core/status.h"

#include <fmt/format.h>

#include <cstdint>
#include <span>

#include "base/crypto.h"
#include "base/json.h"
#include "platform/host_name.h"

namespace ardvale::core {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// "state · detail", or the state alone when there is no detail.
std::string withDetail(std::string_view state, std::string_view detail) {
  if (detail.empty()) return printableText(state);
  return fmt::format("{} · {}", printableText(state), printableText(detail));
}

bool isZero(timefmt::SysTime t) {
  return t.time_since_epoch().count() == 0;
}

}  // namespace

// Values shown on the console come partly from the network (error texts of
// the service, region names). Control characters in them could move the
// cursor or rewrite the screen, so each one is shown as U+FFFD instead; a
// newline would also break the layout.
std::string printableText(std::string_view value) {
  // Repairing the text first lets the loop rely on well-formed sequences: a 0xC2 byte is then
  // always the lead of a two-byte character.
  const std::string valid = json::toValidUtf8(value);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    if (byte < 0x20 || byte == 0x7F) {
      out += kReplacement;
    } else if (byte == 0xC2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      // The bytes C2 9B become one U+FFFD, and the extra step skips the second byte. C2 A0 lies
      // above the range and is copied unchanged.
      out += kReplacement;  // U+0080..U+009F, the C1 controls
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

std::string deviceLabelFor(std::string_view hostName) {
  if (hostName.find_first_not_of(" \t\r\n") == std::string_view::npos) return "my pc";
  return std::string(hostName);
}

std::string deviceLabel() {
  return deviceLabelFor(platform::hostName());
}

std::string tokenFingerprint(std::string_view token) {
  // Tokens of up to 10 bytes show only a fixed word. Longer ones show the first 6 and last 4 of
  // the 64 hex digits of their SHA-256, so no part of the token itself appears.
  if (token.size() <= 10) return "connected";
  const std::string digest = crypto::sha256Hex(
      std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  return digest.substr(0, 6) + "…" + digest.substr(digest.size() - 4);
}

std::string batchStatus(timefmt::SysTime at, std::string_view summary) {
  // A time at the epoch means that no batch has been recorded, and the summary is then ignored.
  if (isZero(at)) return "none yet";
  return fmt::format("{} · {}", timefmt::localText(at, "%Y-%m-%d %H:%M:%S"), summary);
}

std::string phaseOf(const companionStatus& status, bool linked, std::string_view previous) {
  // The order decides: an error outranks the capture state, so a network error during a running
  // capture gives "offline", not "scanning".
  if (!status.Error.empty()) return status.ErrorKind == errorKindNetwork ? "offline" : "error";
  if (status.Capture == capturePaused) return "paused";
  if (status.Capture == captureRunning) return "scanning";
  if (status.Capture == captureUnavailable) return "error";
  // With no error and no capture state that decides, an unlinked device keeps the phase it had
  // before.
  return linked ? "ready" : std::string(previous);
}

std::string companionStatus::render() const {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };

  line("  ARDVALE COMPANION");
  line("  market scanning");
  line("");
  line(fmt::format("  Linked device   {} ({})", printableText(DeviceLabel),
                   printableText(TokenFingerprint)));
  line(fmt::format(
      "  Region          saved {} · detected {}", printableText(SavedRegion),
      DetectedRegion.empty() ? "waiting for game traffic" : printableText(DetectedRegion)));
  if (RegionConflict) line("                  uploads paused; press c to use the detected region");
  line("  " + capture::captureReadinessLine(Npcap) +
       (Npcap.Detail.empty() ? "" : " · " + printableText(Npcap.Detail)));
  line("  Capture         " + withDetail(Capture, CaptureDetail));
  line("  Last market     " + batchStatus(MarketAt, fmt::format("{} applied · {} quarantined",
                                                                MarketApplied, MarketQuarantined)));
  // The delivery detail belongs to waiting batches, so it is hidden along with them when the queue
  // is empty.
  if (QueuedBatches > 0) {
    line(fmt::format("  Waiting upload  {} batch(es) · {} observations", QueuedBatches,
                     QueuedObservations));
    if (!DeliveryDetail.empty()) line("                  " + printableText(DeliveryDetail));
  }
  if (DroppedBatches > 0) {
    line(fmt::format("  Aged out        {} batch(es) · {} observations", DroppedBatches,
                     DroppedObservations));
  }
  line("  Bank Overview   unavailable; decoder evidence is under review");
  if (!Error.empty()) {
    line("");
    line(fmt::format("  Needs attention [{}]", printableText(ErrorKind)));
    line("  " + printableText(Error));
  }
  line("");
  line("  r recheck/start · c confirm region");
  line("  l log out · q quit");
  line("");
  // Added without a line break, so that typed input follows the prompt.
  out += "  > ";
  return out;
}

}  // namespace ardvale::core
