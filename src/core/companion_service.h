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

#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "core/app_state.h"
#include "core/heartbeat_loop.h"
#include "core/status_session.h"
#include "core/version_view.h"
#include "service/device_link.h"

namespace ardvale::core {

// The event that carries the state to the page.
inline constexpr std::string_view kStateEvent = "companion:state";

using stateEmitter = std::function<void(std::string_view event, const AppState& state)>;
using urlOpener = std::function<Error(const std::string& url)>;
// A save dialog: the chosen path, empty when the user cancelled.
using pathPicker = std::function<Result<std::string>()>;

// What BeginDeviceLink gives the page.
struct DeviceLink {
  std::string VerificationURL;  // "verificationUrl"
  std::string UserCode;         // "userCode"
  std::string ExpiresAt;        // "expiresAt", UTC, whole seconds
};

// What PollDeviceLink gives the page.
struct DeviceLinkResult {
  std::string Status;  // "status": "approved", "pending", "expired" or "error"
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
  // Sends one heartbeat. Empty: the service's heartbeat call.
  std::function<Error(const config::Config&, const std::string&)> sendHeartbeat;
  // Applies the start-with-the-OS preference. Empty: the platform's.
  std::function<Error(bool enabled)> setAutostart;
  // The update check against a base URL. Empty: the signed check of this build.
  std::function<std::pair<VersionView, Error>(const std::string& baseURL)> checkForUpdate;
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
  Error ExportDiagnosticsWithDialog() const;
  Error RecordProtocolTrace(const std::string& path);
  Error RecordProtocolTraceWithDialog();

  // The entry's operations.
  void SetURLOpener(urlOpener opener);
  void SetFilePickers(pathPicker diagnostics, pathPicker trace);
  // Starts the heartbeat loop, and capture when this computer is linked.
  // Acts once.
  void StartBackground();
  // Ends the heartbeat loop (once) and stops the current session.
  void Shutdown();

  // The diagnostics record as two-space indented JSON.
  Result<std::string> diagnosticsJSON() const;

 private:
  friend Result<std::unique_ptr<CompanionService>> NewCompanionService(stateEmitter,
                                                                       companionOptions);
  CompanionService(config::Config cfg, stateEmitter emit, companionOptions options);

  // Builds a session from the service's configuration and makes it current;
  // returns the previous one for the caller to stop once `mu_` is released.
  std::shared_ptr<statusSession> attachSessionLocked();
  std::shared_ptr<statusSession> currentSession() const;
  // Replaces a stopped current session by a fresh one, so that a stopped
  // session never shows "running" while nothing captures.
  std::shared_ptr<statusSession> liveSession();
  void consumeSessionStatus(const std::shared_ptr<statusSession>& session);
  void consumeStatus(std::uint64_t generation, const companionStatus& status);
  void publish();
  void emitInOrder(std::uint64_t number, const AppState& copy);
  Error saveRegion(const std::string& region);
  Error savePreference(config::ConfigFields field, const std::function<void()>& applyLocked);

  companionOptions options_;

  mutable std::mutex mu_;
  config::Config cfg_;
  std::shared_ptr<statusSession> session_;
  std::uint64_t sessionGeneration_ = 0;
  std::uint64_t lastStatusSequence_ = 0;  // of the current session's newest status applied
  bool sessionStopped_ = false;
  appStateModel model_;
  std::optional<service::deviceCodeResp> link_;
  Clock::time_point linkAt_{};
  const stateEmitter emit_;  // must not call back into the service
  std::uint64_t statesCopied_ = 0;  // under mu_: state copies taken for emitting
  std::mutex emitMu_;               // orders emits; never taken under mu_
  // Orders saves of the configuration: taken before mu_ and held until the
  // file is written, so that the file ends with the values the service holds.
  std::mutex saveMu_;
  std::uint64_t statesEmitted_ = 0;  // under emitMu_: newest copy emitted
  urlOpener openURL_;
  pathPicker pickDiagnostics_;
  pathPicker pickTrace_;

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
