#include "delivery/market_queue.h"

#include <random>
#include <set>

#include "platform/files.h"
#include "service/batch_id.h"
#include "service/http_client.h"
#include "service/http_error.h"

namespace ardvale::delivery {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kMaxAge = 900s;
constexpr std::chrono::nanoseconds kFirstBackoff = 1s;
constexpr std::chrono::nanoseconds kBackoffDoublesBelow = 30s;
// Retry-After can ask for centuries; one year is long enough and keeps the
// deadline arithmetic far from overflow.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365);

}  // namespace

std::unique_ptr<marketDeliveryQueue> newMarketDeliveryQueue(deliveryConfig config,
                                                            deliveryObserver onUpdate,
                                                            deliveryOptions options) {
  std::unique_ptr<marketDeliveryQueue> queue(
      new marketDeliveryQueue(std::move(config), std::move(onUpdate), std::move(options)));
  queue->worker_ = std::thread([q = queue.get()] { q->run(); });
  // Batches left from an earlier run go out at once.
  queue->signal();
  return queue;
}

marketDeliveryQueue::marketDeliveryQueue(deliveryConfig config, deliveryObserver onUpdate,
                                         deliveryOptions options)
    : config_(std::move(config)),
      onUpdate_(std::move(onUpdate)),
      options_(std::move(options)),
      dir_(options_.dir.empty() ? defaultQueueDir() : options_.dir),
      ctx_(Context::background().child()),
      done_(Context::background().child()),
      index_(dir_, options_.watchFolder) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  if (!options_.sleep) {
    options_.sleep = [](const Context& ctx, std::chrono::nanoseconds d) { return !ctx.waitFor(d); };
  }
  if (!options_.removeFile) options_.removeFile = platform::removeFile;
}

marketDeliveryQueue::~marketDeliveryQueue() {
  stop();
}

void marketDeliveryQueue::stop() {
  ctx_.cancel();
  std::lock_guard lock(stopMu_);
  if (worker_.joinable()) worker_.join();
}

void marketDeliveryQueue::signal() {
  wake_.trySend(true);
}

Error marketDeliveryQueue::enqueue(const std::string& region,
                                   const std::vector<std::string>& orders) {
  if (orders.empty()) return Error::New("market batch is empty");
  queuedMarketBatch batch{service::newBatchID(), region, options_.now(), orders};
  auto text = encodeQueuedBatch(batch);
  if (!text) return text.error();
  std::string name = queueFileName(batch.CapturedAt, batch.BatchID);

  std::lock_guard lock(mu_);
  // Written under a temporary name, flushed, renamed and the folder flushed:
  // after a crash the batch is either whole or absent. The folder is made
  // when a write finds it missing (the first time, or after someone removed
  // it), not before every batch.
  Error written = platform::writeFileAtomic(queuedFile(dir_, name), *text);
  if (written) {
    if (Error err = platform::makeOwnerDirs(dir_)) return err;
    written = platform::writeFileAtomic(queuedFile(dir_, name), *text);
  }
  if (written) return written;
  index_.added(name, static_cast<std::int64_t>(orders.size()));
  enforceBoundLocked();
  signal();
  return Error();
}

void marketDeliveryQueue::enforceBoundLocked() {
  if (!index_.refresh()) return;
  const auto limit = static_cast<std::int64_t>(kMaxQueueFolderBytes);
  // Name order is capture order: the oldest go first.
  const auto& entries = index_.entries();
  for (auto it = entries.begin(); it != entries.end() && index_.totalBytes() > limit;) {
    const std::string name = it->first;
    const bool sized = it->second.statOK;
    ++it;  // `name` leaves the picture when it is deleted
    if (!sized) continue;
    std::int64_t observations = index_.observations(name);
    if (options_.removeFile(queuedFile(dir_, name))) continue;
    droppedBatches_ += 1;
    droppedObservations_ += observations;
    index_.removed(name);
  }
}

std::optional<queuedMarketBatch> marketDeliveryQueue::readBatchLocked(const std::string& name) {
  auto text = platform::readFileLimited(queuedFile(dir_, name), kMaxQueueFolderBytes);
  if (!text) return std::nullopt;
  auto batch = parseQueuedBatch(*text);
  if (!batch || batch->BatchID.empty() || batch->Region.empty()) {
    std::error_code failed;
    std::filesystem::rename(queuedFile(dir_, name), queuedFile(dir_, name + ".invalid"), failed);
    if (!failed) index_.removed(name);
    return std::nullopt;
  }
  index_.counted(name, static_cast<std::int64_t>(batch->Orders.size()));
  return std::move(*batch);
}

std::optional<marketDeliveryQueue::foundBatch> marketDeliveryQueue::oldestAfter(
    const std::string& after) {
  std::lock_guard lock(mu_);
  if (!index_.refresh()) return std::nullopt;
  const auto& entries = index_.entries();
  for (auto it = entries.upper_bound(after); it != entries.end();) {
    const std::string name = it->first;
    const queueEntry entry = it->second;
    ++it;  // `name` may leave the picture below
    if (setAside_.contains(name)) continue;
    // A file held back before and unchanged since is not read again.
    if (entry.held && entry.observations) {
      return foundBatch{name,
                        entry.identity,
                        entry.held->region,
                        entry.held->capturedAt,
                        *entry.observations,
                        std::nullopt};
    }
    auto batch = readBatchLocked(name);
    if (!batch) continue;
    return foundBatch{name,
                      entry.identity,
                      batch->Region,
                      batch->CapturedAt,
                      static_cast<std::int64_t>(batch->Orders.size()),
                      std::move(*batch)};
  }
  return std::nullopt;
}

std::optional<queuedMarketBatch> marketDeliveryQueue::load(const std::string& name) {
  std::lock_guard lock(mu_);
  return readBatchLocked(name);
}

void marketDeliveryQueue::rememberHeld(const foundBatch& found) {
  std::lock_guard lock(mu_);
  index_.held(found.name, found.identity, {found.region, found.capturedAt});
}

void marketDeliveryQueue::updateStats(deliveryUpdate update) {
  {
    std::lock_guard lock(mu_);
    if (index_.refresh()) {
      update.QueuedBatches = static_cast<std::int64_t>(index_.entries().size());
      update.QueuedObservations = index_.totalObservations();
    }
    update.DroppedBatches = droppedBatches_;
    update.DroppedObservations = droppedObservations_;
  }
  if (onUpdate_) onUpdate_(update);
}

void marketDeliveryQueue::recordDrop(std::int64_t observations) {
  std::lock_guard lock(mu_);
  droppedBatches_ += 1;
  droppedObservations_ += observations;
}

bool marketDeliveryQueue::isBlocked() {
  std::lock_guard lock(mu_);
  return blocked_;
}

void marketDeliveryQueue::setBlocked() {
  std::lock_guard lock(mu_);
  blocked_ = true;
}

void marketDeliveryQueue::noteStuck(const std::string& name) {
  std::lock_guard lock(mu_);
  if (++stuckFailures_[name] >= kSetAsideAfterFailures) {
    stuckFailures_.erase(name);
    setAside_.insert(name);
  }
}

void marketDeliveryQueue::forgetRemoved(const std::string& name) {
  std::lock_guard lock(mu_);
  stuckFailures_.erase(name);
  index_.removed(name);
}

void marketDeliveryQueue::run() {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (idleWait() && pass(backoff)) {
  }
  done_.cancel();
}

bool marketDeliveryQueue::idleWait() {
  auto wait = ctx_.withTimeout(options_.idleInterval);
  if (wake_.receive(wait)) return true;
  return !ctx_.cancelled();  // the timer fired, or the queue was stopped
}

std::chrono::nanoseconds marketDeliveryQueue::withJitter(std::chrono::nanoseconds delay) {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> extra(0, delay.count() / 4);
  return delay + std::chrono::nanoseconds(extra(random));
}

// One pass: delivers batches, oldest first, until one fails or none is
// left. A batch that `config` holds back stays in the folder and is passed
// over, so that it never holds back deliverable batches behind it. false
// when the queue was stopped during its back-off wait.
bool marketDeliveryQueue::pass(std::chrono::nanoseconds& backoff) {
  std::string after;  // every name up to this one has had its turn
  std::int64_t held = 0;
  // A region held once stays held for the pass, so that a newer batch never
  // overtakes an older one of its region when the answer changes meanwhile.
  std::set<std::string> heldRegions;
  for (;;) {
    if (isBlocked()) return true;
    auto found = oldestAfter(after);
    if (!found) {
      updateStats({.HeldBatches = held});
      return true;
    }
    after = found->name;
    const auto path = queuedFile(dir_, found->name);

    if (options_.now() - found->capturedAt > kMaxAge) {
      if (options_.removeFile(path)) {
        noteStuck(found->name);
        return true;
      }
      forgetRemoved(found->name);
      recordDrop(found->orders);
      continue;
    }

    const bool regionHeld = heldRegions.contains(found->region);
    auto [cfg, ok] = regionHeld ? std::pair<config::Config, bool>{} : config_(found->region);
    if (!ok) {
      heldRegions.insert(found->region);
      rememberHeld(*found);
      ++held;
      continue;
    }
    if (!found->batch) found->batch = load(found->name);
    // Changed since it was held: its next turn comes in a later pass.
    if (!found->batch || found->batch->Region != found->region) continue;
    const auto& batch = *found->batch;
    cfg.BaseURL = service::trimTrailingSlashes(cfg.BaseURL);
    auto result =
        service::uploadMarketBatchContext(ctx_, cfg, batch.BatchID, batch.CapturedAt, batch.Orders);

    if (result.Err) {
      updateStats({.Error = result.Err, .HeldBatches = held});
      const auto* refusal = errors::as<service::HTTPError>(result.Err);
      if (refusal && (refusal->Status == 401 || refusal->Status == 403)) {
        setBlocked();
        return true;
      }
      auto delay = backoff;
      if (refusal && refusal->RetryAfter > std::chrono::nanoseconds::zero()) {
        delay = std::min(refusal->RetryAfter, kLongestWait);
      }
      if (!options_.sleep(ctx_, withJitter(delay))) return false;
      if (backoff < kBackoffDoublesBelow) backoff *= 2;
      return true;
    }

    backoff = kFirstBackoff;
    if (Error err = options_.removeFile(path)) {
      updateStats({.Error = wrap("remove delivered batch", err), .HeldBatches = held});
      noteStuck(found->name);
      return true;
    }
    forgetRemoved(found->name);
    updateStats({.Reply = result.Reply, .DeliveredAt = options_.now(), .HeldBatches = held});
  }
}

}  // namespace ardvale::delivery
