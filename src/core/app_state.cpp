/*
 * Builds the record the page shows and turns it into JSON. initialState fills a fresh record from
 * the configuration, and appStateModel then lays each session status over it through
 * consumeStatus, which ends by handing the same status to countDelivery for the session totals and
 * the activity feed. Error text passes through scrubDiagnostic before it is stored, and each log
 * line does so in appendLog. toJson runs the AppState writer, which places the smaller views under
 * their own keys.
 */
#include "core/app_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/error_kinds.h"
#include "core/scrub.h"
#include "service/version.h"

namespace ardvale::core {
namespace {

constexpr std::string_view kDecoderVersion = "ardvale-photon";
constexpr std::string_view kMarketKind = "market";
constexpr std::string_view kMarketTitle = "Market scan delivered";

// The match is exact and case-sensitive, so "West" or an empty string is not a known region and
// shownRegion turns it into "unknown".
bool isKnownRegion(std::string_view region) {
  return region == "west" || region == "east" || region == "europe";
}

// The theme as the page knows it; "system" for none or one it does not know.
std::string shownTheme(std::string_view theme) {
  if (theme == "light" || theme == "dark") return std::string(theme);
  return "system";
}

// Order counts come from the service's reply: a negative one counts as none,
// and the running sums stop at the largest value instead of wrapping.
std::int64_t orderCount(std::int64_t reported) {
  return std::max<std::int64_t>(reported, 0);
}

std::int64_t addCounts(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Comparing with max - b avoids computing a sum that could overflow. This needs b to be zero or
  // more, which orderCount ensures for the counts passed in. With a = max - 2 and b = 5, a exceeds
  // max - 5 and the result is max.
  return a > max - b ? max : a + b;
}

// An installed driver's detail is its library's version.
std::string driverVersion(const capture::npcapStatus& driver) {
  // In other states the detail is not a version, so the result is empty and the page shows no
  // version.
  return driver.State == "installed" ? driver.Detail : std::string();
}

// This relies on the wording of the error sentence, not on a status code. If the text that carries
// "HTTP 401" or "HTTP 403" is reworded, the page stops suggesting a reconnect.
bool asksToReconnect(std::string_view sentence) {
  return sentence.find("HTTP 401") != std::string_view::npos ||
         sentence.find("HTTP 403") != std::string_view::npos;
}

}  // namespace

std::string shownRegion(std::string_view savedRegion) {
  return isKnownRegion(savedRegion) ? std::string(savedRegion) : "unknown";
}

void writeJson(json::Writer& w, const CaptureView& v) {
  w.beginObject();
  w.key("status").string(v.Status);
  w.key("adapter").string(v.Adapter);
  w.key("npcapInstalled").boolean(v.NpcapInstalled);
  w.key("gameDetected").boolean(v.GameDetected);
  w.key("encrypted").boolean(v.Encrypted);
  w.key("detail").string(v.Detail);
  w.key("action").string(v.Action);
  w.key("detectedRegion").string(v.DetectedRegion);
  w.key("regionConflict").boolean(v.RegionConflict);
  w.endObject();
}

void writeJson(json::Writer& w, const DeliveryView& v) {
  w.beginObject();
  w.key("queuedBatches").integer(v.QueuedBatches);
  w.key("queuedObservations").integer(v.QueuedObservations);
  w.key("droppedBatches").integer(v.DroppedBatches);
  w.key("droppedObservations").integer(v.DroppedObservations);
  w.key("lastUploadAt").string(v.LastUploadAt);
  w.key("lastError").string(v.LastError);
  w.key("detail").string(v.Detail);
  w.key("lastErrorDetail").string(v.LastErrorDetail);
  w.endObject();
}

void writeJson(json::Writer& w, const SessionView& v) {
  w.beginObject();
  w.key("startedAt").string(v.StartedAt);
  w.key("observations").integer(v.Observations);
  w.key("uploaded").integer(v.Uploaded);
  w.key("quarantined").integer(v.Quarantined);
  w.endObject();
}

void writeJson(json::Writer& w, const PreferencesView& v) {
  w.beginObject();
  w.key("startWithWindows").boolean(v.StartWithWindows);
  w.key("closeToTray").boolean(v.CloseToTray);
  w.key("theme").string(v.Theme);
  w.key("trayAvailable").boolean(v.TrayAvailable);
  w.endObject();
}

void writeJson(json::Writer& w, const ActivityView& v) {
  w.beginObject();
  w.key("id").string(v.ID);
  w.key("at").string(v.At);
  w.key("kind").string(v.Kind);
  w.key("title").string(v.Title);
  w.key("detail").string(v.Detail);
  // A delivery with nothing accepted and nothing held still gets a row, but that row has no
  // "count" member, so a reader must take a missing count as zero.
  if (v.Count != 0) w.key("count").integer(v.Count);
  if (!v.City.empty()) w.key("city").string(v.City);
  w.endObject();
}

void writeJson(json::Writer& w, const DeveloperView& v) {
  w.beginObject();
  w.key("enabled").boolean(v.Enabled);
  w.key("decoderVersion").string(v.DecoderVersion);
  w.key("webviewVersion").string(v.WebviewVersion);
  w.key("npcapVersion").string(v.NpcapVersion);
  // The object is written even when the map is empty, so the page can rely on the member being
  // there. The operation names themselves become the keys.
  w.key("operationCounts").beginObject();
  for (const auto& [name, count] : v.OperationCounts) w.key(name).integer(count);
  w.endObject();
  w.key("mappingFailures").integer(v.MappingFailures);
  w.key("recentLogs").beginArray();
  for (const auto& line : v.RecentLogs) w.string(line);
  w.endArray();
  w.endObject();
}

void writeJson(json::Writer& w, const AppState& s) {
  w.beginObject();
  w.key("phase").string(s.Phase);
  w.key("linked").boolean(s.Linked);
  w.key("accountLabel").string(s.AccountLabel);
  w.key("region").string(s.Region);
  // A key must be followed directly by its value, so each nested writeJson call belongs right
  // after the key it fills.
  w.key("capture");
  writeJson(w, s.Capture);
  w.key("delivery");
  writeJson(w, s.Delivery);
  w.key("session");
  writeJson(w, s.Session);
  w.key("version");
  writeJson(w, s.Version);
  w.key("preferences");
  writeJson(w, s.Preferences);
  w.key("activity").beginArray();
  for (const auto& row : s.Activity) writeJson(w, row);
  w.endArray();
  w.key("developer");
  writeJson(w, s.Developer);
  w.key("linkSave").string(s.LinkSave);
  if (s.StateNumber != 0) w.key("stateNumber").integer(static_cast<std::int64_t>(s.StateNumber));
  w.endObject();
}

std::string toJson(const AppState& state) {
  json::Writer w;
  writeJson(w, state);
  return w.take();
}

// Members not set here keep their defaults: counters start at zero and the activity feed is empty.
// An unlinked computer starts in "first_run", a linked one in "ready".
AppState initialState(const config::Config& cfg, timefmt::SysTime startedAt, bool developerMode) {
  AppState s;
  s.Capture.Status = captureStopped;
  s.Capture.Detail = detailReadyToScan;
  s.Capture.Action = actionStart;
  s.Developer.DecoderVersion = kDecoderVersion;

  s.Linked = cfg.LoggedIn();
  s.Phase = s.Linked ? phaseReady : phaseFirstRun;
  s.AccountLabel = deviceLabel();
  s.Region = shownRegion(cfg.Region);
  s.Session.StartedAt = timefmt::utcSeconds(startedAt);
  s.Version.Current = service::clientVersion();
  s.Preferences.StartWithWindows = cfg.StartWithWindows;
  s.Preferences.CloseToTray = cfg.CloseToTray;
  s.Preferences.Theme = shownTheme(cfg.Theme);
  s.Developer.Enabled = developerMode;
  return s;
}

// With the driver installed, the capture detail is left as it was, such as "Ready to scan".
// Otherwise the explanation of what is missing replaces it.
void appStateModel::showCaptureRight(const capture::npcapStatus& driver) {
  state_.Capture.NpcapInstalled = driver.State == "installed";
  state_.Developer.NpcapVersion = driverVersion(driver);
  if (!state_.Capture.NpcapInstalled) {
    state_.Capture.Detail = scrubDiagnostic(capture::waitingForDriverDetail(driver));
  }
}

void appStateModel::consumeStatus(const companionStatus& status, bool linked) {
  state_.Linked = linked;
  state_.Region = shownRegion(status.SavedRegion);

  CaptureView& capture = state_.Capture;
  capture.Status = status.Capture;
  // The detail can carry the capture backend's own error text.
  capture.Detail = scrubDiagnostic(status.CaptureDetail);
  capture.NpcapInstalled = status.Npcap.State == "installed";
  capture.Adapter = status.CaptureSource;
  state_.Developer.NpcapVersion = driverVersion(status.Npcap);
  state_.ErrorKind = status.ErrorKind;
  // There is no separate signal for the game: a detected region is what counts as having found it.
  capture.GameDetected = !status.DetectedRegion.empty();
  capture.DetectedRegion = status.DetectedRegion;
  capture.RegionConflict = status.RegionConflict;
  capture.Encrypted = status.ErrorKind == errorKindEncryption;
  // This is only the first choice. An error further down that asks for a reconnect replaces it, so
  // a status with both a region conflict and an HTTP 401 ends with "reconnect".
  capture.Action = status.RegionConflict ? actionConfirmRegion : actionPause;

  DeliveryView& delivery = state_.Delivery;
  delivery.QueuedBatches = status.QueuedBatches;
  delivery.QueuedObservations = status.QueuedObservations;
  delivery.DroppedBatches = status.DroppedBatches;
  delivery.DroppedObservations = status.DroppedObservations;
  delivery.Detail = status.DeliveryDetail;

  // The phase currently shown is an input to the new one, so nothing earlier in this method may
  // overwrite it.
  state_.Phase = phaseOf(status, linked, state_.Phase);

  // A status without an error leaves the last error in place. Only a newly counted delivery clears
  // it, in countDelivery.
  if (!status.Error.empty()) {
    std::string sentence = scrubDiagnostic(status.Error);
    if (asksToReconnect(sentence)) capture.Action = actionReconnect;
    // There is no check for repeats: each consumed status that carries an error adds a line, even
    // if the error is the same as before.
    appendLog(fmt::format("{}: {}", status.ErrorKind, sentence));
    // The detail is taken from the sentence before the next line moves it away; in the reverse
    // order it would be cut from a moved-from string.
    delivery.LastErrorDetail = std::string(errorDetailOf(sentence));
    delivery.LastError = std::move(sentence);
  }

  countDelivery(status);
}

void appStateModel::countDelivery(const companionStatus& status) {
  // A session repeats its latest delivery in later statuses, so only a time newer than the last
  // one counted gets past here. The mark lives in the model and survives a change of session. A
  // zero time means no delivery yet.
  if (status.MarketAt == timefmt::SysTime{} || status.MarketAt <= lastMarketAt_) return;
  lastMarketAt_ = status.MarketAt;

  // With 7 applied and -2 quarantined, accepted is 7, held is 0 and orders is 7, and the row reads
  // "7 accepted, 0 held for review".
  const std::int64_t accepted = orderCount(status.MarketApplied);
  const std::int64_t held = orderCount(status.MarketQuarantined);
  const std::int64_t orders = addCounts(accepted, held);
  const std::string at = timefmt::utcSeconds(status.MarketAt);

  state_.Delivery.LastUploadAt = at;
  // A batch got through after a failure: the failure is no longer news (the
  // developer log keeps it).
  if (status.Error.empty()) {
    state_.Delivery.LastError.clear();
    state_.Delivery.LastErrorDetail.clear();
  }
  SessionView& session = state_.Session;
  session.Uploaded = addCounts(session.Uploaded, accepted);
  session.Quarantined = addCounts(session.Quarantined, held);
  session.Observations = addCounts(session.Observations, orders);

  // The row's ID uses the finer time because the text in At stops at whole seconds: two deliveries
  // within one second share At but still get different IDs.
  const auto sinceEpoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(status.MarketAt.time_since_epoch());
  ActivityView row{
      .ID = fmt::format("market-{}", sinceEpoch.count()),
      .At = at,
      .Kind = std::string(kMarketKind),
      .Title = std::string(kMarketTitle),
      .Detail = fmt::format("{} accepted, {} held for review", accepted, held),
      .Count = orders,
      .City = "",
  };
  auto& rows = state_.Activity;
  rows.insert(rows.begin(), std::move(row));
  // New rows enter at the front, so shrinking the vector drops the oldest ones from the end.
  if (rows.size() > kActivityRows) rows.resize(kActivityRows);
}

void appStateModel::appendLog(std::string_view line) {
  auto& log = state_.Developer.RecentLogs;
  log.push_back(scrubDiagnostic(line));
  // Lines are added at the end, so the surplus is erased from the front: a 31st line removes the
  // first. The size check also keeps end() minus the limit from pointing before the beginning.
  if (log.size() > kRecentLogLines) {
    log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kRecentLogLines));
  }
}

}  // namespace ardvale::core
