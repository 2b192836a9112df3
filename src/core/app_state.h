// The application state: everything the page shows, in one record that the
// companion service keeps under its lock and sends to the page whole. This
// module holds the record, its JSON form and the rules that fill it from
// the session's status; it takes no locks itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "core/status.h"
#include "core/version_view.h"

namespace ardvale::core {

// Phases of the page.
inline constexpr std::string_view phaseFirstRun = "first_run";
inline constexpr std::string_view phaseReady = "ready";
inline constexpr std::string_view phaseScanning = "scanning";
inline constexpr std::string_view phasePaused = "paused";
inline constexpr std::string_view phaseError = "error";
inline constexpr std::string_view phaseOffline = "offline";

// Actions the scanner suggests.
inline constexpr std::string_view actionStart = "start";
inline constexpr std::string_view actionPause = "pause";
inline constexpr std::string_view actionResume = "resume";
inline constexpr std::string_view actionConfirmRegion = "confirm-region";
inline constexpr std::string_view actionReconnect = "reconnect";

// Capture details the service sets itself.
inline constexpr std::string_view detailReadyToScan = "Ready to scan";
inline constexpr std::string_view detailScanningPaused = "Scanning paused";

// Where saving an approved account link stands (AppState::LinkSave).
inline constexpr std::string_view linkSaveNone = "";
// Saving it waits while the desktop's keyring asks the user to unlock it.
inline constexpr std::string_view linkSaveKeyringAsking = "keyring-asking";
// Saving it failed; the link is kept in memory until a later try saves it.
inline constexpr std::string_view linkSaveFailed = "failed";

// What each copy of the state carries at most.
inline constexpr std::size_t kActivityRows = 40;
inline constexpr std::size_t kRecentLogLines = 30;

struct CaptureView {
  std::string Status;  // "stopped", "running", "paused" or "unavailable"
  std::string Adapter;
  bool NpcapInstalled = false;
  bool GameDetected = false;
  bool Encrypted = false;
  std::string Detail;
  std::string Action;
  std::string DetectedRegion;  // as the session detected it; empty before that
  bool RegionConflict = false;
};

struct DeliveryView {
  std::int64_t QueuedBatches = 0;
  std::int64_t QueuedObservations = 0;
  std::int64_t DroppedBatches = 0;
  std::int64_t DroppedObservations = 0;
  std::string LastUploadAt;  // empty until the first counted delivery
  std::string LastError;     // scrubbed; stays after the error clears
  std::string Detail;        // why queued batches wait, when it is no error; else empty
  // The technical end of LastError (the error's own message after the kind's
  // sentence); empty when LastError is empty or has no kind's sentence.
  std::string LastErrorDetail;
};

// Counts since the program started, across sessions.
struct SessionView {
  std::string StartedAt;
  std::int64_t Observations = 0;
  std::int64_t Uploaded = 0;
  std::int64_t Quarantined = 0;
};

struct PreferencesView {
  bool StartWithWindows = false;
  bool CloseToTray = false;
  std::string Theme;  // "system", "light" or "dark"
  // Whether this desktop shows the program's tray icon, as the desktop
  // program found out; without one, closing the window ends the program.
  bool TrayAvailable = true;
};

// One row of the activity feed.
struct ActivityView {
  std::string ID;
  std::string At;
  std::string Kind;
  std::string Title;
  std::string Detail;
  std::int64_t Count = 0;  // not written when 0
  std::string City;        // not written when empty
};

struct DeveloperView {
  bool Enabled = false;
  std::string DecoderVersion;
  std::string WebviewVersion;
  std::string NpcapVersion;
  std::map<std::string, std::int64_t> OperationCounts;  // byte order of the keys
  std::int64_t MappingFailures = 0;
  std::vector<std::string> RecentLogs;  // oldest first
};

struct AppState {
  std::string Phase;
  bool Linked = false;
  std::string AccountLabel;
  std::string Region;  // "west", "east", "europe" or "unknown"
  CaptureView Capture;
  DeliveryView Delivery;
  SessionView Session;
  VersionView Version;
  PreferencesView Preferences;
  std::vector<ActivityView> Activity;  // newest first
  DeveloperView Developer;
  std::string LinkSave;  // "", "keyring-asking" or "failed"
  // The kind of the session's current problem, empty when there is none.
  // Not written for the page: the program's log tells it.
  std::string ErrorKind;
  // "stateNumber": the copy's place among the copies the service handed out,
  // pushed or snapshotted; a higher number is a newer state. 0 (not
  // written) for a copy that did not go to the page.
  std::uint64_t StateNumber = 0;
};

// The region as the page shows it: a known region as it is, else "unknown".
std::string shownRegion(std::string_view savedRegion);

// The state's JSON, compact, members in the page's order. The writer forms
// put the value where `w` stands, inside a larger document.
void writeJson(json::Writer& w, const AppState& state);
void writeJson(json::Writer& w, const CaptureView& view);
void writeJson(json::Writer& w, const DeliveryView& view);
void writeJson(json::Writer& w, const SessionView& view);
void writeJson(json::Writer& w, const PreferencesView& view);
void writeJson(json::Writer& w, const ActivityView& view);
void writeJson(json::Writer& w, const DeveloperView& view);
std::string toJson(const AppState& state);

// The state at start, from the configuration, the time the service was built
// and the developer-mode flag.
AppState initialState(const config::Config& cfg, timefmt::SysTime startedAt, bool developerMode);

// The state and what the rules that change it remember. Not thread-safe: its
// owner calls it under its own lock and publishes copies outside it.
class appStateModel {
 public:
  explicit appStateModel(AppState initial) : state_(std::move(initial)) {}

  // For the owner's own commands (pause, stop, preferences, link, …).
  AppState& state() { return state_; }
  const AppState& state() const { return state_; }

  // A complete copy that shares nothing with the model.
  AppState copy() const { return state_; }

  // Maps a session's status into the state. `linked` is whether the owner's
  // configuration is logged in. A market delivery is counted once, by its
  // delivery time.
  void consumeStatus(const companionStatus& status, bool linked);

  // Shows whether this program may capture before any capture starts: the
  // first-run guide asks for the right first, with the command that names
  // this program's own file.
  void showCaptureRight(const capture::npcapStatus& driver);

  // Adds a line to the developer log, scrubbed, keeping the newest lines.
  void appendLog(std::string_view line);

  // The delivery time of the newest market delivery counted; zero before.
  timefmt::SysTime lastMarketAt() const { return lastMarketAt_; }

 private:
  void countDelivery(const companionStatus& status);

  AppState state_;
  timefmt::SysTime lastMarketAt_{};
};

}  // namespace ardvale::core
