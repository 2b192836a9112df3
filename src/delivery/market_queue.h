// The disk-backed market delivery queue: one JSON file per batch in its
// folder, delivered one at a time, oldest first, by a worker of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "delivery/queue_file.h"
#include "delivery/queue_index.h"
#include "service/market_upload.h"

namespace ardvale::delivery {

// Queue counts and the outcome of one delivery attempt.
struct deliveryUpdate {
  std::int64_t QueuedBatches = 0;
  std::int64_t QueuedObservations = 0;
  std::int64_t DroppedBatches = 0;
  std::int64_t DroppedObservations = 0;
  service::marketReply Reply{};  // set only when a delivery is reported
  SysTime DeliveredAt{};         // the zero time unless a delivery is reported
  ardvale::Error Error{};
  // Batches that `config` held back for their region in this pass so far;
  // they wait, without being an error, while later ones go out.
  std::int64_t HeldBatches = 0;
};

// Asked before each upload whether a batch of this region may go, and with
// which base URL, token and region.
using deliveryConfig = std::function<std::pair<config::Config, bool>(const std::string& region)>;
using deliveryObserver = std::function<void(const deliveryUpdate&)>;

// What the program leaves at its defaults; tests and benchmarks change it.
struct deliveryOptions {
  std::filesystem::path dir;  // empty: defaultQueueDir()
  std::chrono::nanoseconds idleInterval = std::chrono::seconds(30);
  // The wall clock, for capture times and freshness.
  std::function<SysTime()> now{};
  // Waits out a back-off; false when `ctx` ended first. Default: ctx.waitFor.
  std::function<bool(const Context& ctx, std::chrono::nanoseconds delay)> sleep{};
  // Deletes one queue file. Default: unlink.
  std::function<ardvale::Error(const std::filesystem::path&)> removeFile{};
  // false: list the folder again before each look at it instead of following
  // the kernel's reports of its changes (the way without those reports).
  bool watchFolder = true;
};

class marketDeliveryQueue {
 public:
  ~marketDeliveryQueue();  // stops the worker
  marketDeliveryQueue(const marketDeliveryQueue&) = delete;
  marketDeliveryQueue& operator=(const marketDeliveryQueue&) = delete;

  // Writes the batch to disk (flushed and renamed into place) before it
  // returns, bounds the folder and wakes the worker.
  ardvale::Error enqueue(const std::string& region, const std::vector<std::string>& orders);
  // Wakes the worker; a wake already pending absorbs this one.
  void signal();
  // Cancels the worker and any upload in flight and waits until it has ended.
  void stop();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  friend std::unique_ptr<marketDeliveryQueue> newMarketDeliveryQueue(deliveryConfig,
                                                                     deliveryObserver,
                                                                     deliveryOptions);
  marketDeliveryQueue(deliveryConfig config, deliveryObserver onUpdate, deliveryOptions options);

  // The next batch in line: its region and capture time, and its content
  // unless they came from what the queue remembers of a held file.
  struct foundBatch {
    std::string name;
    fileIdentity identity;
    std::string region;
    SysTime capturedAt{};
    std::int64_t orders = 0;
    std::optional<queuedMarketBatch> batch;
  };

  void run();
  bool idleWait();
  bool pass(std::chrono::nanoseconds& backoff);
  std::chrono::nanoseconds withJitter(std::chrono::nanoseconds delay);

  // The oldest batch whose name sorts after `after` (all of them for ""),
  // skipping files set aside, unreadable or not batches.
  std::optional<foundBatch> oldestAfter(const std::string& after);
  // Reads a batch file whole; nothing when it is gone or no batch any more.
  std::optional<queuedMarketBatch> readBatchLocked(const std::string& name);
  std::optional<queuedMarketBatch> load(const std::string& name);
  void rememberHeld(const foundBatch& found);
  void enforceBoundLocked();
  void updateStats(deliveryUpdate outcome);
  void recordDrop(std::int64_t observations);
  bool isBlocked();
  void setBlocked();
  // A file that could not be deleted; after a few failures it is set aside.
  void noteStuck(const std::string& name);
  // A file the worker has deleted leaves the picture and its failure count.
  void forgetRemoved(const std::string& name);

  deliveryConfig config_;
  deliveryObserver onUpdate_;
  deliveryOptions options_;
  std::filesystem::path dir_;
  Context ctx_;
  Channel<bool> wake_{1};
  Context done_;

  std::mutex mu_;  // leaf lock: no callback or network call runs under it
  bool blocked_ = false;
  std::int64_t droppedBatches_ = 0;
  std::int64_t droppedObservations_ = 0;
  queueFolderIndex index_;
  std::map<std::string, int> stuckFailures_;
  std::set<std::string> setAside_;

  std::mutex stopMu_;
  std::thread worker_;
};

std::unique_ptr<marketDeliveryQueue> newMarketDeliveryQueue(deliveryConfig config,
                                                            deliveryObserver onUpdate,
                                                            deliveryOptions options = {});

// Failures to delete one file after which the queue stops offering it.
inline constexpr int kSetAsideAfterFailures = 3;

}  // namespace ardvale::delivery
