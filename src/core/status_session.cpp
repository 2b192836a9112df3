#include "core/status_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "base/json.h"
#include "delivery/snapshot_aggregate.h"
#include "delivery/snapshot_client.h"
#include "service/http_client.h"

namespace ardvale::core {

namespace {

using capture::captureEvent;

constexpr std::string_view kInstalled = "installed";
constexpr std::string_view kListening = "listening for Albion traffic";
constexpr std::string_view kCaptureEnded = "capture ended; press r to start again";
constexpr std::string_view kDeliveryPausedForRegion =
    "market delivery is paused until the detected region is confirmed";
constexpr std::string_view kDeliveryHeldForConflict =
    "delivery paused until the detected region is confirmed";
constexpr std::string_view kAlreadyRunning = "capture is already running";
constexpr std::string_view kConflictDetail = "scanning; uploads paused for region confirmation";

constexpr std::string_view kRegionUnknown =
    "Uploads from capture are paused until Albion traffic identifies the server region.";
constexpr std::string_view kRegionsDiffer =
    "Saved and detected regions differ. Uploads are paused; press c to use the detected region.";
constexpr std::string_view kNoConflict = "There is no detected-region conflict to confirm.";

// Put on the event queue by the capture worker after a run has ended by
// itself: when the consumer reaches it, every event of that run is handled.
constexpr capture::captureEventKind kRunSettled = 0;

std::string normalizedRegion(std::string_view text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  std::string region(text);
  std::ranges::transform(region, region.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return region;
}

}  // namespace

bool isKnownRegion(std::string_view region) {
  return region == "west" || region == "east" || region == "europe";
}

std::unique_ptr<statusSession> newStatusSessionWithState(stateObserver onState, Config cfg,
                                                         sessionOptions options) {
  return std::unique_ptr<statusSession>(
      new statusSession(std::move(onState), std::move(cfg), std::move(options)));
}

statusSession::statusSession(stateObserver onState, Config cfg, sessionOptions options)
    : cfg_(std::move(cfg)),
      onState_(std::move(onState)),
      options_(std::move(options)),
      ctx_(Context::background().child()) {
  if (!options_.detectDriver) options_.detectDriver = &capture::detectNpcap;
  if (!options_.newBackend) options_.newBackend = &capture::newCaptureBackend;

  status_.DeviceLabel = deviceLabel();
  status_.TokenFingerprint = tokenFingerprint(cfg_.Token);
  status_.SavedRegion = cfg_.Region;
  status_.Npcap = options_.detectDriver();
  status_.Capture = std::string(captureStopped);
  // Without the right, what the user must do is the news even before capture
  // starts: the first-run guide shows this command first.
  if (status_.Npcap.State != kInstalled) {
    status_.CaptureDetail = capture::waitingForDriverDetail(status_.Npcap);
  }
  backend_ = options_.newBackend();

  snapshotResults_ = std::make_shared<delivery::snapshotResults>(4);
  snapshots_ = delivery::newSnapshotSerialiser(
      [this](const delivery::snapshotJob& job) { return uploadSnapshot(job); }, snapshotResults_);
  deliveries_ = delivery::newMarketDeliveryQueue(
      [this](const std::string& region) { return deliveryConfig(region); },
      [this](const delivery::deliveryUpdate& update) { handleDeliveryUpdate(update); },
      options_.delivery);

  eventConsumer_ = std::thread([this] { consumeEvents(); });
  resultConsumer_ = std::thread([this] { consumeSnapshotResults(); });
}

statusSession::~statusSession() {
  stop();
  eventConsumer_.join();
  resultConsumer_.join();
  {
    std::lock_guard lock(workerMu_);
    if (captureWorker_.joinable()) captureWorker_.join();
  }
  // Their workers call back into the session, so they go first.
  snapshots_.reset();
  deliveries_.reset();
}

void statusSession::stop() {
  ctx_.cancel();
  snapshots_->stop();
  deliveries_->stop();
}

companionStatus statusSession::status() const {
  std::lock_guard lock(mu_);
  companionStatus copy = status_;
  copy.Sequence = ++copies_;
  return copy;
}

Config statusSession::config() const {
  std::lock_guard lock(mu_);
  return cfg_;
}

std::uint64_t statusSession::settledCaptureRuns() const {
  std::lock_guard lock(mu_);
  return settledRuns_;
}

// ---- capture ---------------------------------------------------------------

void statusSession::startCapture() {
  {
    std::lock_guard lock(mu_);
    // A stopped session captures nothing more; its status stays as it was.
    if (captureStarted_ || ctx_.doneNoCallbacks()) return;
    if (status_.Npcap.State != kInstalled && backend_->NeedsDriver()) {
      status_.Capture = std::string(capturePaused);
      status_.CaptureDetail = capture::waitingForDriverDetail(status_.Npcap);
      return;
    }
    auto [available, reason] = backend_->Available();
    if (!available) {
      status_.Capture = std::string(captureUnavailable);
      status_.CaptureDetail = reason;
      return;
    }
    captureStarted_ = true;
    status_.Capture = std::string(captureRunning);
    status_.CaptureSource = reason;
    status_.CaptureDetail = std::string(kListening);
  }
  std::lock_guard lock(workerMu_);
  // The previous run has ended (captureStarted_ was clear); its worker is at
  // most handing over its last events.
  if (captureWorker_.joinable()) captureWorker_.join();
  captureWorker_ = std::thread([this] { runCapture(); });
}

void statusSession::recheckAndStart() {
  {
    std::lock_guard lock(mu_);
    if (ctx_.doneNoCallbacks()) return;
    status_.Npcap = options_.detectDriver();
    if (captureStarted_) status_.CaptureDetail = std::string(kAlreadyRunning);
  }
  startCapture();
}

void statusSession::runCapture() {
  Error err = backend_->Run(ctx_, events_);
  if (ctx_.cancelled()) return;
  {
    std::lock_guard lock(mu_);
    captureStarted_ = false;
    status_.Capture = std::string(captureStopped);
    status_.CaptureDetail = std::string(kCaptureEnded);
  }
  render();
  if (err) {
    captureEvent failed;
    failed.Kind = capture::captureError;
    failed.ErrorKind = std::string(errorKindPermission);
    failed.Err = err;
    if (events_.send(ctx_, std::move(failed))) return;
  }
  captureEvent settled;
  settled.Kind = kRunSettled;
  events_.send(ctx_, std::move(settled));
}

// ---- events ----------------------------------------------------------------

void statusSession::consumeEvents() {
  for (;;) {
    auto event = events_.receive(ctx_);
    if (!event) return;
    handleCaptureEvent(*event);
  }
}

void statusSession::handleCaptureEvent(const captureEvent& event) {
  switch (event.Kind) {
    case capture::captureRegionDetected:
      handleRegionDetected(event);
      break;
    case capture::captureMarketBatch:
      handleMarketBatch(event);
      break;
    case capture::captureBankCandidate:
      setError(errorKindMapping, wrap(event.Operation, errBankOverviewUnavailable()));
      break;
    case capture::captureBankSnapshot:
      handleBankSnapshot(event);
      break;
    case capture::captureError:
      setError(event.ErrorKind, event.Err);
      break;
    case kRunSettled: {
      std::lock_guard lock(mu_);
      ++settledRuns_;
      break;
    }
    default:
      break;
  }
}

void statusSession::handleRegionDetected(const captureEvent& event) {
  const std::string region = normalizedRegion(event.Region);
  if (!isKnownRegion(region)) {
    setError(errorKindMapping, Error::New("unknown detected region " + json::quote(event.Region)));
    return;
  }
  std::optional<Config> adopted;
  {
    std::lock_guard lock(mu_);
    const bool hadConflict = status_.RegionConflict;
    status_.DetectedRegion = region;
    if (cfg_.Region.empty()) {
      cfg_.Region = region;
      status_.SavedRegion = region;
      adopted = cfg_;
    }
    status_.RegionConflict = region != cfg_.Region;
    if (status_.RegionConflict) {
      status_.CaptureDetail = std::string(kConflictDetail);
    } else if (hadConflict) {
      status_.CaptureDetail = std::string(kListening);
    }
  }
  if (adopted) {
    if (Error err = saveRegion(*adopted)) {
      setError(errorKindUpload, wrap("region detected but could not be saved", err));
    }
  }
  // Batches held for this region, from this run or an earlier one, may go;
  // those still held are shown with the reason that now holds them.
  deliveries_->signal();
  render();
}

void statusSession::handleMarketBatch(const captureEvent& event) {
  std::string region;
  bool conflict = false;
  {
    std::lock_guard lock(mu_);
    region = status_.DetectedRegion;
    conflict = status_.RegionConflict;
  }
  // Before any region is known a batch has no server to belong to. During a
  // conflict it belongs to the detected server and waits in the queue, which
  // holds it until the user confirms that region.
  if (region.empty()) {
    setError(errorKindUpload, Error::New(std::string(kDeliveryPausedForRegion)));
    return;
  }
  if (Error err = deliveries_->enqueue(region, event.MarketOrders)) {
    setError(errorKindUpload, wrap("queue market batch", err));
    return;
  }
  if (conflict) {
    setError(errorKindUpload, Error::New(std::string(kDeliveryPausedForRegion)));
    return;
  }
  render();
}

void statusSession::handleBankSnapshot(const captureEvent& event) {
  auto cfg = uploadConfig();
  if (!cfg) return;
  auto rows = delivery::aggregateSnapshot(event.BankCounts);
  if (!rows) {
    setError(errorKindMapping, rows.error());
    return;
  }
  snapshots_->submit(cfg->Region, *rows);
}

// The configuration for a bank upload, or nothing when the region is unknown
// or disputed; then the reason is recorded and shows with the next change.
std::optional<Config> statusSession::uploadConfig() {
  std::lock_guard lock(mu_);
  if (status_.DetectedRegion.empty()) {
    setProblemLocked(errorKindUpload, std::string(kRegionUnknown));
    return std::nullopt;
  }
  if (status_.RegionConflict) {
    setProblemLocked(errorKindUpload, std::string(kRegionsDiffer));
    return std::nullopt;
  }
  Config copy = cfg_;
  copy.BaseURL = service::trimTrailingSlashes(copy.BaseURL);
  return copy;
}

// ---- delivery --------------------------------------------------------------

std::pair<Config, bool> statusSession::deliveryConfig(const std::string& region) {
  std::lock_guard lock(mu_);
  return deliveryConfigLocked(region);
}

std::pair<Config, bool> statusSession::deliveryConfigLocked(const std::string& region) const {
  const bool agreed = !status_.RegionConflict && !status_.DetectedRegion.empty() &&
                      region == status_.DetectedRegion && region == cfg_.Region;
  // Without a link an upload can only be refused: the batch waits instead.
  if (!agreed || !cfg_.LoggedIn()) return {Config{}, false};
  Config copy = cfg_;
  copy.BaseURL = service::trimTrailingSlashes(copy.BaseURL);
  return {copy, true};
}

void statusSession::handleDeliveryUpdate(const delivery::deliveryUpdate& update) {
  {
    std::lock_guard lock(mu_);
    status_.QueuedBatches = update.QueuedBatches;
    status_.QueuedObservations = update.QueuedObservations;
    status_.DroppedBatches = update.DroppedBatches;
    status_.DroppedObservations = update.DroppedObservations;
    noteHeldBatchesLocked(update.HeldBatches);
    if (update.Error) {
      auto kind = classifyUploadError(update.Error);
      setProblemLocked(kind, actionableError(kind, update.Error));
    }
    if (update.DeliveredAt != delivery::SysTime{}) {
      status_.MarketAt = update.DeliveredAt;
      status_.MarketApplied = update.Reply.Applied;
      status_.MarketQuarantined = update.Reply.Quarantined;
      clearErrorLocked();
    }
  }
  render();
}

// Batches held for their region during a conflict wait for the user, who
// can confirm the detected region: that is a problem to show. Held for any
// other reason, they wait for something that comes by itself (game traffic,
// the detected server, a link), which is a notice.
void statusSession::noteHeldBatchesLocked(std::int64_t held) {
  const std::string conflictSentence =
      actionableError(errorKindUpload, Error::New(std::string(kDeliveryHeldForConflict)));
  status_.DeliveryDetail.clear();
  if (status_.RegionConflict) {
    if (held > 0) setProblemLocked(errorKindUpload, conflictSentence);
    return;
  }
  // The conflict is over: what it said no longer holds.
  if (status_.Error == conflictSentence) clearErrorLocked();
  if (held == 0) return;
  std::string_view why = "held until game traffic identifies the server region";
  if (!cfg_.LoggedIn()) {
    why = "held until this computer is linked";
  } else if (!status_.DetectedRegion.empty()) {
    why = "held until their server region is detected and confirmed";
  }
  status_.DeliveryDetail = fmt::format("{} batch(es) {}", held, why);
}

delivery::snapshotUploadResult statusSession::uploadSnapshot(const delivery::snapshotJob& job) {
  auto [cfg, ok] = deliveryConfig(job.Region);
  if (!ok) {
    delivery::snapshotUploadResult discarded;
    discarded.Err = Error::New("discarded queued snapshot after region changed from " + job.Region);
    return discarded;
  }
  delivery::snapshotClient client;
  client.BaseURL = cfg.BaseURL;
  client.Token = cfg.Token;
  client.Region = job.Region;
  client.Sleep = options_.snapshotSleep;
  return client.upload(job.Counts);
}

void statusSession::consumeSnapshotResults() {
  for (;;) {
    auto result = snapshotResults_->receive(ctx_);
    if (!result) return;
    if (result->Err) {
      setError(classifyUploadError(result->Err), result->Err);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      status_.BankAt = std::chrono::system_clock::now();
      status_.BankRows = result->Reply.Rows;
      status_.BankLocations = result->Reply.Locations;
      clearErrorLocked();
    }
    render();
  }
}

// ---- region confirmation -----------------------------------------------------

void statusSession::confirmRegion() {
  std::optional<Config> confirmed;
  {
    std::lock_guard lock(mu_);
    if (status_.RegionConflict && !status_.DetectedRegion.empty()) {
      cfg_.Region = status_.DetectedRegion;
      status_.SavedRegion = status_.DetectedRegion;
      status_.RegionConflict = false;
      // A run that ended meanwhile keeps saying so.
      if (captureStarted_) status_.CaptureDetail = std::string(kListening);
      clearErrorLocked();
      confirmed = cfg_;
    } else {
      setProblemLocked(errorKindUpload, std::string(kNoConflict));
    }
  }
  if (!confirmed) return;
  if (Error err = saveRegion(*confirmed)) {
    setError(errorKindUpload, wrap("region changed for this run but could not be saved", err));
  }
  deliveries_->signal();
}

Error statusSession::saveRegion(const Config& copy) {
  if (options_.saveRegion) return options_.saveRegion(copy.Region);
  return copy.Save(config::fieldRegion);
}

// ---- status ----------------------------------------------------------------

void statusSession::setError(std::string_view kind, const Error& err) {
  {
    std::lock_guard lock(mu_);
    setProblemLocked(kind, actionableError(kind, err));
  }
  render();
}

void statusSession::setProblemLocked(std::string_view kind, std::string sentence) {
  status_.ErrorKind = std::string(kind);
  status_.Error = std::move(sentence);
}

void statusSession::clearErrorLocked() {
  status_.ErrorKind.clear();
  status_.Error.clear();
}

void statusSession::render() {
  companionStatus copy;
  stateObserver observer;
  {
    std::lock_guard lock(mu_);
    copy = status_;
    copy.Sequence = ++copies_;
    observer = onState_;
  }
  if (observer) {
    observer(copy);
    return;
  }
  std::lock_guard lock(consoleMu_);
  // Two threads may render at once; a copy taken earlier must not replace a
  // newer one already on the screen.
  if (copy.Sequence <= printedCopy_) return;
  printedCopy_ = copy.Sequence;
  std::ostream& out = options_.console ? *options_.console : std::cout;
  if (options_.clearScreen) out << "\x1b[2J\x1b[H";
  out << copy.render();
  // Without a screen to redraw, each text ends its line.
  if (!options_.clearScreen) out << "\n";
  out << std::flush;
}

}  // namespace ardvale::core
