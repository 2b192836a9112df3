// The companion service: the one object the desktop page talks to. It owns
// the program's configuration, the current status session and the
// application state it pushes to the page, and carries out the page's
// commands: scanning, the account link, preferences, the update check,
// trusted links and diagnostics. A heartbeat loop runs beside it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "core/app_state.h"
#include "core/heartbeat_loop.h"
#include "core/status_session.h"
#include "core/support_log.h"
#include "core/version_view.h"
#include "service/device_link.h"

namespace ardvale::core {

// The event that carries the state to the page.
inline constexpr std::string_view kStateEvent = "companion:state";

using stateEmitter = std::function<void(std::string_view event, const AppState& state)>;
using urlOpener = std::function<Error(const std::string& url)>;
// A save dialog: the chosen path, empty when the user cancelled.
using pathPicker = std::function<Result<std::string>()>;

// Why requests in flight end at Shutdown, and why calls after it refuse.
const Error& errShuttingDown();  // "the companion is shutting down"

// What BeginDeviceLink gives the page.
struct DeviceLink {
  std::string VerificationURL;  // "verificationUrl"
  std::string UserCode;         // "userCode"
  std::string ExpiresAt;        // "expiresAt", UTC, whole seconds
  std::int64_t ExpiresIn = 0;   // "expiresIn": the code's lifetime in seconds, as the service gave it
};

// What PollDeviceLink gives the page.
struct DeviceLinkResult {
  std::string Status;  // "status": "approved", "pending", "expired", "denied" or "error"
  std::string Error;   // "error", omitted when empty
};

void writeJson(json::Writer& w, const DeviceLink& link);
void writeJson(json::Writer& w, const DeviceLinkResult& result);

// What the program leaves at its defaults; tests change it.
struct companionOptions {
  // How sessions are built (queue folder, capture backend, driver
  // detection). The observer and the region save are always the service's.
  sessionOptions session;
  std::chrono::steady_clock::duration heartbeatInterval = kHeartbeatInterval;
  // Sends one heartbeat, ending early when the context ends. Empty: the
  // service's heartbeat call.
  std::function<Error(const Context&, const config::Config&, const std::string&)> sendHeartbeat;
  // Applies the start-with-the-OS preference. Empty: the platform's.
  std::function<Error(bool enabled)> setAutostart;
  // The update check against a base URL, ending early when the context ends.
  // Empty: the signed check of this build, which a build without a release
  // key cannot make.
  std::function<std::pair<VersionView, Error>(const Context&, const std::string& baseURL)>
      checkForUpdate;
  // The monotonic clock for the age of a device code.
  std::function<Clock::time_point()> now;
};

class CompanionService {
 public:
  ~CompanionService();
  CompanionService(const CompanionService&) = delete;
  CompanionService& operator=(const CompanionService&) = delete;

  // The page's operations.
  AppState Snapshot() const;
  Error Start();
  void Stop();
  void Pause();
  Error Resume();
  void Recheck();
  void ConfirmRegion();
  Result<DeviceLink> BeginDeviceLink();
  // Status "error" comes with its error; a failed poll is also returned as
  // the error.
  std::pair<DeviceLinkResult, Error> PollDeviceLink();
  Error Logout();
  Error SetTheme(const std::string& theme);
  Error SetCloseToTray(bool value);
  bool CloseToTray() const;
  Error SetStartWithWindows(bool value);
  VersionView CheckForUpdates();
  Error OpenExternal(const std::string& url);

  // Diagnostics.
  DeveloperView Diagnostics() const;
  std::string CopyDiagnostics() const;
  Error ExportDiagnostics(const std::string& path) const;
  // Both dialog forms give false when the user cancelled the dialog, true
  // when the file was written or the recording started.
  Result<bool> ExportDiagnosticsWithDialog() const;
  Error RecordProtocolTrace(const std::string& path);
  Result<bool> RecordProtocolTraceWithDialog();

  // The entry's operations.
  void SetURLOpener(urlOpener opener);
  void SetFilePickers(pathPicker diagnostics, pathPicker trace);
  // Where the program keeps its log file (UTF-8 text), named in every
  // diagnostics record as "logFile" so that support can ask for it.
  void SetLogFile(std::string path);
  // From now on the program's log (`write`) tells support what changes: the
  // state now, then the link, capture, the region, problems and deliveries
  // (see supportLog). Set once, before StartBackground.
  void SetSupportLog(lineWriter write);
  // Starts the heartbeat loop, and capture when this computer is linked.
  // Acts once.
  void StartBackground();
  // Ends every request in flight and the heartbeat loop (once) and stops the
  // current session. No session is attached and no capture starts after it.
  void Shutdown();
  // Whether this desktop shows the program's tray icon; the page tells the
  // user when closing the window will end the program.
  void SetTrayAvailable(bool available);

  // The diagnostics record as two-space indented JSON.
  Result<std::string> diagnosticsJSON() const;

 private:
  friend Result<std::unique_ptr<CompanionService>> NewCompanionService(stateEmitter,
                                                                       companionOptions);
  CompanionService(config::Config cfg, stateEmitter emit, companionOptions options);

  // Builds a session from the service's configuration and makes it current;
  // returns the previous one for the caller to stop once `mu_` is released.
  // After Shutdown it builds nothing and returns null.
  std::shared_ptr<statusSession> attachSessionLocked();
  std::shared_ptr<statusSession> currentSession() const;
  // Replaces a stopped current session by a fresh one, so that a stopped
  // session never shows "running" while nothing captures.
  std::shared_ptr<statusSession> liveSession();
  void consumeSessionStatus(const std::shared_ptr<statusSession>& session);
  void consumeStatus(std::uint64_t generation, const companionStatus& status);
  void publish();
  void emitInOrder(std::uint64_t number, const AppState& copy);
  std::shared_ptr<supportLog> currentSupportLog();
  // A region save from the session attached as number `attached`; ignored
  // once that session has been replaced.
  Error saveRegion(std::uint64_t attached, const std::string& region);
  // Saves the approved link that is held in memory, saying in the state
  // while the desktop's keyring asks the user.
  std::pair<DeviceLinkResult, Error> saveApprovedLink();
  void showLinkSave(std::string_view stage);
  // Applies a preference under mu_ and saves it; `applyFirst`, when given,
  // runs before that in the same save order and a failure stops the change.
  Error savePreference(config::ConfigFields field, const std::function<void()>& applyLocked,
                       const std::function<Error()>& applyFirst = {});

  companionOptions options_;
  // Set once in the constructor: whether the update check can ever succeed.
  bool canCheckForUpdates_ = true;
  // Ended first by Shutdown: every request the service makes carries it.
  const Context ctx_ = Context::background().child();

  mutable std::mutex mu_;
  config::Config cfg_;
  std::shared_ptr<statusSession> session_;
  std::uint64_t sessionGeneration_ = 0;
  std::uint64_t sessionsAttached_ = 0;    // numbers the sessions in the order attached
  std::uint64_t lastStatusSequence_ = 0;  // of the current session's newest status applied
  bool sessionStopped_ = false;
  appStateModel model_;
  // The pending link, until it is approved or the computer logged out.
  std::optional<service::deviceCodeResp> link_;
  Clock::time_point linkAt_{};
  // cfg_.Token was approved, but saving it has not worked yet.
  bool linkUnsaved_ = false;
  const stateEmitter emit_;  // must not call back into the service
  // Under mu_: state copies handed out, pushed or snapshotted; each copy
  // carries its number, so the page can tell an older copy from a newer one.
  mutable std::uint64_t statesCopied_ = 0;
  std::mutex emitMu_;               // orders emits; never taken under mu_
  // Held while the current session is replaced, and while it confirms its
  // region until the region is saved, so that a replacement never comes
  // between the two: it is built with the confirmed region. Taken before
  // saveMu_.
  std::mutex sessionMu_;
  // Orders saves of the configuration: taken before mu_ and held until the
  // file is written, so that the file ends with the values the service holds.
  std::mutex saveMu_;
  std::uint64_t statesEmitted_ = 0;  // under emitMu_: newest copy emitted
  std::shared_ptr<supportLog> supportLog_;  // under emitMu_; null until set
  urlOpener openURL_;
  pathPicker pickDiagnostics_;
  pathPicker pickTrace_;
  std::string logFile_;  // under mu_

  std::once_flag backgroundOnce_;
  std::once_flag shutdownOnce_;
  std::mutex heartbeatMu_;  // guards heartbeat_
  std::unique_ptr<heartbeatLoop> heartbeat_;
};

// Loads the configuration (the build's service origin when it has no base
// URL, theme "system" when it has none), builds the initial state and the
// first session. Capture is not started.
Result<std::unique_ptr<CompanionService>> NewCompanionService(stateEmitter emit,
                                                              companionOptions options = {});

// Whether `host` (lower case, no port) is one the program may open links to.
bool isTrustedLinkHost(std::string_view host);
// The hosts of that list, lower case: those of the service origin and the
// capture driver's download address, each also with "www.", and the update
// host, where a verified update is downloaded from (exactly as it is named).
std::vector<std::string> trustedLinkHosts(std::string_view serviceOrigin,
                                          std::string_view driverDownloadURL,
                                          std::string_view updateHost);

}  // namespace ardvale::core
