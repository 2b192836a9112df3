#include "core/companion_service.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "build_settings.h"
#include "capture/backend.h"
#include "core/developer_mode.h"
#include "core/scrub.h"
#include "core/update_check.h"
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/token_protection.h"
#include "service/http_client.h"

namespace ardvale::core {
namespace {

constexpr const char* kLinkFirst = "link an Ardvale account before scanning";

timefmt::SysTime wallNow() { return std::chrono::system_clock::now(); }

bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Fails with `existsText` when something is at `path`; a lookup that fails
// for another reason than the path not existing returns that error.
Error refuseExisting(const std::string& path, const char* existsText) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(platform::pathFromUtf8(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Error::New("look up " + path + ": " + ec.message());
  }
  if (!ec && status.type() != std::filesystem::file_type::not_found) {
    return Error::New(existsText);
  }
  return Error();
}

}  // namespace

const Error& errShuttingDown() {
  static const Error err = Error::New("the companion is shutting down");
  return err;
}

void writeJson(json::Writer& w, const DeviceLink& link) {
  w.beginObject();
  w.key("verificationUrl").string(link.VerificationURL);
  w.key("userCode").string(link.UserCode);
  w.key("expiresAt").string(link.ExpiresAt);
  w.key("expiresIn").integer(link.ExpiresIn);
  w.endObject();
}

void writeJson(json::Writer& w, const DeviceLinkResult& result) {
  w.beginObject();
  w.key("status").string(result.Status);
  if (!result.Error.empty()) w.key("error").string(result.Error);
  w.endObject();
}

std::vector<std::string> trustedLinkHosts(std::string_view serviceOrigin,
                                          std::string_view driverDownloadURL,
                                          std::string_view updateHost) {
  std::vector<std::string> hosts;
  for (std::string_view url : {serviceOrigin, driverDownloadURL}) {
    auto parts = service::parseHttpURL(url);
    if (!parts) continue;
    hosts.push_back(lower(parts->host));
    hosts.push_back("www." + lower(parts->host));
  }
  // The update check accepts a download address only on this host, so
  // "Get update" must be able to open it.
  if (!updateHost.empty()) hosts.push_back(lower(std::string(updateHost)));
  return hosts;
}

bool isTrustedLinkHost(std::string_view host) {
  static const std::vector<std::string> trusted = trustedLinkHosts(
      build::kServiceOrigin, build::kDriverDownloadURL, buildUpdateSettings().trustedHost);
  return std::find(trusted.begin(), trusted.end(), host) != trusted.end();
}

// ---- building and lifecycle ---------------------------------------------------

Result<std::unique_ptr<CompanionService>> NewCompanionService(stateEmitter emit,
                                                              companionOptions options) {
  auto cfg = config::LoadConfig();
  if (!cfg) return fail(cfg.error());
  if (cfg->BaseURL.empty()) cfg->BaseURL = build::kServiceOrigin;
  if (cfg->Theme.empty()) cfg->Theme = "system";
  return std::unique_ptr<CompanionService>(
      new CompanionService(std::move(*cfg), std::move(emit), std::move(options)));
}

CompanionService::CompanionService(config::Config cfg, stateEmitter emit,
                                   companionOptions options)
    : options_(std::move(options)),
      cfg_(std::move(cfg)),
      model_(initialState(cfg_, wallNow(), developerMode())),
      emit_(std::move(emit)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.sendHeartbeat) options_.sendHeartbeat = service::sendHeartbeatContext;
  if (!options_.setAutostart) options_.setAutostart = platform::setAutostart;
  if (!options_.checkForUpdate) {
    canCheckForUpdates_ = !buildUpdateSettings().key.empty();
    options_.checkForUpdate = [](const Context& ctx, const std::string& baseURL) {
      auto result = checkForUpdate(ctx, baseURL);
      return std::pair{result.view, result.error};
    };
  }
  std::lock_guard lock(mu_);
  model_.state().Version.CanCheck = canCheckForUpdates_;
  attachSessionLocked();
  if (session_) model_.showCaptureRight(session_->status().Npcap);
}

CompanionService::~CompanionService() {
  ctx_.cancel(errShuttingDown());
  {
    std::lock_guard lock(heartbeatMu_);
    heartbeat_.reset();
  }
  std::shared_ptr<statusSession> last;
  {
    std::lock_guard lock(mu_);
    last = std::move(session_);
    ++sessionGeneration_;
  }
  if (last) last->stop();
}

std::shared_ptr<statusSession> CompanionService::attachSessionLocked() {
  // Shutdown has stopped the last session; a new one would capture and
  // deliver with nobody to stop it.
  if (ctx_.doneNoCallbacks()) return nullptr;
  const std::uint64_t generation = ++sessionGeneration_;
  const std::uint64_t attached = ++sessionsAttached_;
  sessionOptions opts = options_.session;
  opts.saveRegion = [this, attached](const std::string& region) {
    return saveRegion(attached, region);
  };
  auto fresh = newStatusSessionWithState(
      [this, generation](const companionStatus& status) { consumeStatus(generation, status); },
      cfg_, std::move(opts));
  sessionStopped_ = false;
  lastStatusSequence_ = 0;
  std::shared_ptr<statusSession> previous = std::move(session_);
  session_ = std::move(fresh);
  return previous;
}

std::shared_ptr<statusSession> CompanionService::currentSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

std::shared_ptr<statusSession> CompanionService::liveSession() {
  {
    std::lock_guard lock(mu_);
    if (!sessionStopped_) return session_;
  }
  std::shared_ptr<statusSession> previous, current;
  {
    std::lock_guard replacing(sessionMu_);
    std::lock_guard lock(mu_);
    if (sessionStopped_) previous = attachSessionLocked();
    current = session_;
  }
  if (previous) previous->stop();
  return current;
}

void CompanionService::StartBackground() {
  std::call_once(backgroundOnce_, [this] {
    if (ctx_.cancelled()) return;
    heartbeatHooks hooks;
    hooks.current = [this] {
      std::lock_guard lock(mu_);
      return std::pair{cfg_, model_.state().Phase};
    };
    hooks.failed = [this](const Error& err) {
      std::lock_guard lock(mu_);
      model_.appendLog("heartbeat: " + scrubDiagnostic(err.message()));
    };
    hooks.send = options_.sendHeartbeat;
    {
      std::lock_guard lock(heartbeatMu_);
      // Shutdown cancels before it ends the loop: a loop made after that
      // would outlive it.
      if (ctx_.cancelled()) return;
      heartbeat_ =
          std::make_unique<heartbeatLoop>(std::move(hooks), options_.heartbeatInterval, ctx_);
    }
    // A linked computer scans from the start, so that starting with the
    // desktop session means scanning.
    bool linked;
    {
      std::lock_guard lock(mu_);
      linked = cfg_.LoggedIn();
    }
    if (linked) Start();
  });
}

void CompanionService::Shutdown() {
  // Requests in flight (a link poll, an update check, a heartbeat) end now
  // rather than at their time-outs, so the program ends promptly.
  ctx_.cancel(errShuttingDown());
  std::call_once(shutdownOnce_, [this] {
    std::lock_guard lock(heartbeatMu_);
    heartbeat_.reset();
  });
  Stop();
  if (auto log = currentSupportLog()) log->flush();
}

// ---- state --------------------------------------------------------------------

AppState CompanionService::Snapshot() const {
  std::lock_guard lock(mu_);
  AppState copy = model_.copy();
  // Numbered like the pushed copies: a reply that arrives after a newer push
  // is recognisably older.
  copy.StateNumber = ++statesCopied_;
  return copy;
}

void CompanionService::publish() {
  AppState copy;
  std::uint64_t number;
  {
    std::lock_guard lock(mu_);
    copy = model_.copy();
    number = copy.StateNumber = ++statesCopied_;
  }
  emitInOrder(number, copy);
}

void CompanionService::emitInOrder(std::uint64_t number, const AppState& copy) {
  // Copies are taken under mu_ but emitted outside it, so two threads may
  // arrive here out of order; one overtaken by a newer copy is out of date.
  std::lock_guard lock(emitMu_);
  if (number <= statesEmitted_) return;
  statesEmitted_ = number;
  if (supportLog_) supportLog_->observe(copy);
  if (emit_) emit_(kStateEvent, copy);
}

void CompanionService::SetSupportLog(lineWriter write) {
  auto log = std::make_shared<supportLog>(std::move(write));
  log->observe(Snapshot());
  std::lock_guard lock(emitMu_);
  supportLog_ = std::move(log);
}

std::shared_ptr<supportLog> CompanionService::currentSupportLog() {
  std::lock_guard lock(emitMu_);
  return supportLog_;
}

void CompanionService::consumeStatus(std::uint64_t generation, const companionStatus& status) {
  AppState copy;
  std::uint64_t number;
  {
    std::lock_guard lock(mu_);
    // A replaced or stopped session no longer speaks for the program, and a
    // copy overtaken by a newer one (from another thread) is out of date.
    if (generation != sessionGeneration_ || status.Sequence <= lastStatusSequence_) return;
    lastStatusSequence_ = status.Sequence;
    model_.consumeStatus(status, cfg_.LoggedIn());
    copy = model_.copy();
    number = copy.StateNumber = ++statesCopied_;
  }
  emitInOrder(number, copy);
}

void CompanionService::consumeSessionStatus(const std::shared_ptr<statusSession>& session) {
  const companionStatus status = session->status();
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    // A stopped session keeps its last capture state ("running"), which
    // must not show while nothing captures.
    if (session != session_ || sessionStopped_) return;
    generation = sessionGeneration_;
  }
  consumeStatus(generation, status);
}

Error CompanionService::saveRegion(std::uint64_t attached, const std::string& region) {
  std::lock_guard order(saveMu_);
  config::Config copy;
  {
    std::lock_guard lock(mu_);
    // A replaced session's late save would undo the region of the session
    // that took its place; the current one detects and saves for itself.
    if (attached != sessionsAttached_) return Error();
    cfg_.Region = region;
    copy = cfg_;
  }
  return copy.Save(config::fieldRegion);
}

// ---- scanning -------------------------------------------------------------------

Error CompanionService::Start() {
  {
    std::lock_guard lock(mu_);
    if (ctx_.doneNoCallbacks()) return errShuttingDown();
    if (!cfg_.LoggedIn()) return Error::New(kLinkFirst);
  }
  auto session = liveSession();
  session->startCapture();
  consumeSessionStatus(session);
  return Error();
}

void CompanionService::Stop() {
  std::shared_ptr<statusSession> session;
  {
    std::lock_guard lock(mu_);
    AppState& s = model_.state();
    s.Phase = phaseReady;
    s.Capture.Status = captureStopped;
    s.Capture.Action = actionStart;
    session = session_;
    sessionStopped_ = true;
    ++sessionGeneration_;
  }
  if (session) session->stop();
  publish();
}

void CompanionService::Pause() {
  std::shared_ptr<statusSession> session;
  {
    std::lock_guard lock(mu_);
    AppState& s = model_.state();
    s.Phase = phasePaused;
    s.Capture.Status = capturePaused;
    s.Capture.Detail = detailScanningPaused;
    s.Capture.Action = actionResume;
    session = session_;
    sessionStopped_ = true;
    ++sessionGeneration_;
  }
  if (session) session->stop();
  publish();
}

Error CompanionService::Resume() {
  std::shared_ptr<statusSession> previous, session;
  {
    std::lock_guard replacing(sessionMu_);
    std::lock_guard lock(mu_);
    if (ctx_.doneNoCallbacks()) return errShuttingDown();
    if (!cfg_.LoggedIn()) return Error::New(kLinkFirst);
    previous = attachSessionLocked();
    session = session_;
  }
  if (previous) previous->stop();
  previous.reset();
  session->startCapture();
  consumeSessionStatus(session);
  return Error();
}

void CompanionService::Recheck() {
  auto session = liveSession();
  session->recheckAndStart();
  consumeSessionStatus(session);
}

void CompanionService::ConfirmRegion() {
  std::shared_ptr<statusSession> session;
  {
    // The session confirmed is the current one until its region is saved:
    // a replacement waits, and is then built with the confirmed region.
    std::lock_guard replacing(sessionMu_);
    session = currentSession();
    session->confirmRegion();
    // Only the region is taken over: preferences changed since the session
    // was built stay as the service has them.
    const std::string region = session->config().Region;
    std::lock_guard lock(mu_);
    cfg_.Region = region;
    model_.state().Region = shownRegion(region);
  }
  publish();
  consumeSessionStatus(session);
}

// ---- account link ---------------------------------------------------------------

Result<DeviceLink> CompanionService::BeginDeviceLink() {
  std::string baseURL;
  {
    std::lock_guard lock(mu_);
    baseURL = cfg_.BaseURL;
  }
  auto log = currentSupportLog();
  if (log) log->linkStarted();
  auto code = service::RequestDeviceCodeContext(ctx_, baseURL, deviceLabel());
  if (!code) {
    if (log) log->linkStartFailed(code.error());
    return fail(code.error());
  }
  {
    std::lock_guard lock(mu_);
    link_ = *code;
    linkAt_ = options_.now();
  }
  DeviceLink link;
  link.VerificationURL = code->VerificationURI + "?code=" + code->UserCode;
  link.UserCode = code->UserCode;
  link.ExpiresAt = timefmt::utcSeconds(wallNow() + std::chrono::seconds(code->ExpiresIn));
  link.ExpiresIn = code->ExpiresIn;
  return link;
}

std::pair<DeviceLinkResult, Error> CompanionService::PollDeviceLink() {
  std::optional<service::deviceCodeResp> link;
  Clock::time_point linkAt;
  std::string baseURL;
  bool unsaved;
  {
    std::lock_guard lock(mu_);
    link = link_;
    linkAt = linkAt_;
    baseURL = cfg_.BaseURL;
    unsaved = linkUnsaved_;
  }
  // The code was spent on a link that is not saved yet: this try saves it.
  if (unsaved) return saveApprovedLink();
  if (!link || link->DeviceCode.empty()) {
    Error err = Error::New("start device linking first");
    return {{"error", err.message()}, err};
  }
  // A code without a lifetime is expired at once, however fine the clock.
  if (link->ExpiresIn <= 0 || options_.now() - linkAt > std::chrono::seconds(link->ExpiresIn)) {
    if (auto log = currentSupportLog()) log->linkEnded("expired");
    return {{"expired", ""}, {}};
  }

  auto poll = service::PollForTokenOnceContext(ctx_, baseURL, link->DeviceCode);
  // Every poll but a pending one ends the link's try.
  if (poll.Result != "pending") {
    if (auto log = currentSupportLog()) log->linkEnded(poll.Result, poll.Err);
  }
  if (poll.Result == "error") return {{"error", poll.Err.message()}, poll.Err};
  if (poll.Result != "approved") return {{poll.Result, ""}, {}};

  std::shared_ptr<statusSession> previous;
  {
    std::lock_guard replacing(sessionMu_);
    std::lock_guard lock(mu_);
    // A logout or a newer code while the service was asked ended this link:
    // its token must not link the computer again.
    if (!link_ || link_->DeviceCode != link->DeviceCode || linkAt_ != linkAt) {
      return {{"expired", ""}, {}};
    }
    link_.reset();
    cfg_.Token = poll.Token;
    AppState& s = model_.state();
    s.Linked = true;
    s.Phase = phaseReady;
    s.AccountLabel = deviceLabel();
    previous = attachSessionLocked();
    linkUnsaved_ = true;
  }
  if (previous) previous->stop();
  previous.reset();
  return saveApprovedLink();
}

std::pair<DeviceLinkResult, Error> CompanionService::saveApprovedLink() {
  Error saved;
  {
    std::lock_guard replacing(sessionMu_);
    std::lock_guard order(saveMu_);
    config::Config copy;
    {
      std::lock_guard lock(mu_);
      // Saved by another call meanwhile, or undone by a logout.
      if (!linkUnsaved_) {
        if (cfg_.LoggedIn()) return {{"approved", ""}, {}};
        return {{"expired", ""}, {}};
      }
      copy = cfg_;
    }
    platform::KeyringPromptWatch watch(
        [this](bool asking) { showLinkSave(asking ? linkSaveKeyringAsking : linkSaveNone); });
    // The address is saved with the token it issued.
    saved = copy.Save(config::fieldToken | config::fieldBaseURL);
    std::lock_guard lock(mu_);
    // The token stays in memory when the save fails: the link is not lost,
    // and the next poll tries again.
    linkUnsaved_ = static_cast<bool>(saved);
    model_.state().LinkSave = saved ? linkSaveFailed : linkSaveNone;
  }
  publish();
  if (saved) return {{"error", saved.message()}, saved};
  return {{"approved", ""}, {}};
}

void CompanionService::showLinkSave(std::string_view stage) {
  {
    std::lock_guard lock(mu_);
    model_.state().LinkSave = stage;
  }
  publish();
}

Error CompanionService::Logout() {
  std::shared_ptr<statusSession> previous;
  Error saved;
  {
    std::lock_guard replacing(sessionMu_);
    std::lock_guard order(saveMu_);
    config::Config copy;
    {
      std::lock_guard lock(mu_);
      cfg_.Token.clear();
      // A code asked for before the logout must not link the computer again.
      link_.reset();
      linkUnsaved_ = false;
      AppState& s = model_.state();
      s.Linked = false;
      s.Phase = phaseFirstRun;
      s.AccountLabel.clear();
      s.LinkSave = linkSaveNone;
      previous = attachSessionLocked();
      copy = cfg_;
    }
    saved = copy.Save(config::fieldToken);
  }
  if (previous) previous->stop();
  previous.reset();
  if (saved) return saved;
  publish();
  return Error();
}

// ---- preferences ----------------------------------------------------------------

Error CompanionService::savePreference(config::ConfigFields field,
                                       const std::function<void()>& applyLocked,
                                       const std::function<Error()>& applyFirst) {
  {
    std::lock_guard order(saveMu_);
    if (applyFirst) {
      if (Error err = applyFirst()) return err;
    }
    config::Config copy;
    {
      std::lock_guard lock(mu_);
      applyLocked();
      copy = cfg_;
    }
    if (Error err = copy.Save(field)) return err;
  }
  publish();
  return Error();
}

Error CompanionService::SetTheme(const std::string& theme) {
  if (theme != "system" && theme != "light" && theme != "dark") {
    return Error::New("theme must be system, light or dark");
  }
  return savePreference(config::fieldTheme, [&] {
    cfg_.Theme = theme;
    model_.state().Preferences.Theme = theme;
  });
}

Error CompanionService::SetCloseToTray(bool value) {
  return savePreference(config::fieldCloseToTray, [&] {
    cfg_.CloseToTray = value;
    model_.state().Preferences.CloseToTray = value;
  });
}

bool CompanionService::CloseToTray() const {
  std::lock_guard lock(mu_);
  return cfg_.CloseToTray;
}

void CompanionService::SetTrayAvailable(bool available) {
  {
    std::lock_guard lock(mu_);
    model_.state().Preferences.TrayAvailable = available;
  }
  publish();
}

Error CompanionService::SetStartWithWindows(bool value) {
  // The entry and the saved setting change together, in the order of the
  // calls: two quick clicks must not leave the entry of one and the setting
  // of the other.
  return savePreference(
      config::fieldStartWithWindows,
      [&] {
        cfg_.StartWithWindows = value;
        model_.state().Preferences.StartWithWindows = value;
      },
      [&] { return options_.setAutostart(value); });
}

VersionView CompanionService::CheckForUpdates() {
  std::string baseURL;
  {
    std::lock_guard lock(mu_);
    baseURL = cfg_.BaseURL;
  }
  auto [view, err] = options_.checkForUpdate(ctx_, baseURL);
  if (err) view.Error = scrubDiagnostic(err.message());
  view.CanCheck = canCheckForUpdates_;
  {
    std::lock_guard lock(mu_);
    model_.state().Version = view;
  }
  return view;
}

Error CompanionService::OpenExternal(const std::string& url) {
  auto parts = service::parseHttpURL(url);
  if (!parts || parts->scheme != "https" || parts->userInfo) {
    return Error::New("only trusted https links may be opened");
  }
  if (!isTrustedLinkHost(lower(parts->host))) return Error::New("that external host is not trusted");
  urlOpener opener;
  {
    std::lock_guard lock(mu_);
    opener = openURL_;
  }
  if (!opener) return Error::New("external link integration is unavailable");
  return opener(url);
}

void CompanionService::SetURLOpener(urlOpener opener) {
  std::lock_guard lock(mu_);
  openURL_ = std::move(opener);
}

void CompanionService::SetFilePickers(pathPicker diagnostics, pathPicker trace) {
  std::lock_guard lock(mu_);
  pickDiagnostics_ = std::move(diagnostics);
  pickTrace_ = std::move(trace);
}

// ---- diagnostics ----------------------------------------------------------------

void CompanionService::SetLogFile(std::string path) {
  std::lock_guard lock(mu_);
  logFile_ = std::move(path);
}

DeveloperView CompanionService::Diagnostics() const { return Snapshot().Developer; }

Result<std::string> CompanionService::diagnosticsJSON() const {
  AppState state = Snapshot();
  // The number orders the page's copies; it tells a reader of the record
  // nothing, so the record keeps the state's documented members only.
  state.StateNumber = 0;
  state.AccountLabel.clear();
  state.Delivery.LastError = scrubDiagnostic(state.Delivery.LastError);
  state.Delivery.LastErrorDetail = scrubDiagnostic(state.Delivery.LastErrorDetail);
  json::Writer w(2);
  w.beginObject();
  w.key("schema").integer(1);
  w.key("createdAt").string(timefmt::utcSeconds(wallNow()));
  w.key("state");
  writeJson(w, state);
  std::string logFile;
  {
    std::lock_guard lock(mu_);
    logFile = logFile_;
  }
  if (!logFile.empty()) w.key("logFile").string(logFile);
  w.endObject();
  return w.take();
}

std::string CompanionService::CopyDiagnostics() const {
  auto record = diagnosticsJSON();
  return record ? *record : std::string();
}

Error CompanionService::ExportDiagnostics(const std::string& path) const {
  constexpr const char* kExists = "refusing to overwrite an existing diagnostics file";
  if (blank(path)) return Error::New("choose an export path");
  if (Error err = refuseExisting(path, kExists)) return err;
  auto record = diagnosticsJSON();
  if (!record) return record.error();
  const std::filesystem::path file = platform::pathFromUtf8(path);
  if (file.has_parent_path()) {
    if (Error err = platform::makeOwnerDirs(file.parent_path())) return err;
  }
  // Created only if nothing took the name meanwhile: never overwrites.
  auto created = platform::createFileExclusive(file, *record);
  if (!created) return created.error();
  if (!*created) return Error::New(kExists);
  return Error();
}

Result<bool> CompanionService::ExportDiagnosticsWithDialog() const {
  pathPicker picker;
  {
    std::lock_guard lock(mu_);
    picker = pickDiagnostics_;
  }
  if (!picker) return fail(Error::New("save dialog is unavailable"));
  auto path = picker();
  if (!path) return fail(path.error());
  if (path->empty()) return false;
  if (Error err = ExportDiagnostics(*path)) return fail(err);
  return true;
}

Error CompanionService::RecordProtocolTrace(const std::string& path) {
  if (!developerMode()) return Error::New("protocol recording requires developer mode");
  if (blank(path)) return Error::New("choose a recording path");
  constexpr const char* kExists = "refusing to overwrite an existing recording";
  if (Error err = refuseExisting(path, kExists)) return err;
  // The trace's checksum goes beside it when the recording ends.
  if (Error err = refuseExisting(path + ".sha256", kExists)) return err;
  auto options = capture::processCaptureOptions();
  options.RecordPath = path;
  capture::setProcessCaptureOptions(options);
  Error err = Resume();
  // The session Resume built carries the path; later sessions record nothing.
  options = capture::processCaptureOptions();
  options.RecordPath.clear();
  capture::setProcessCaptureOptions(options);
  if (err) return err;
  // Nothing is recorded unless capture runs; the session says why it doesn't.
  const companionStatus status = currentSession()->status();
  if (status.Capture != captureRunning) {
    return Error::New(
        scrubDiagnostic("recording did not start: capture is " + status.Capture +
                        (status.CaptureDetail.empty() ? "" : ": " + status.CaptureDetail)));
  }
  return Error();
}

Result<bool> CompanionService::RecordProtocolTraceWithDialog() {
  pathPicker picker;
  {
    std::lock_guard lock(mu_);
    picker = pickTrace_;
  }
  if (!picker) return fail(Error::New("save dialog is unavailable"));
  auto path = picker();
  if (!path) return fail(path.error());
  if (path->empty()) return false;
  if (Error err = RecordProtocolTrace(*path)) return fail(err);
  return true;
}

}  // namespace ardvale::core
