// The status session: runs one capture at a time, turns what capture finds
// into market batches for the delivery queue and bank snapshots for the
// snapshot pipeline, holds uploads while the server region is unknown or
// disagrees with the saved one, and keeps the status record that the user
// sees. Each change worth showing goes to the observer, or, without one, is
// drawn on the console.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "capture/backend.h"
#include "config/config.h"
#include "core/status.h"
#include "delivery/market_queue.h"
#include "delivery/snapshot_serialiser.h"

namespace ardvale::core {

using config::Config;

using stateObserver = std::function<void(const companionStatus&)>;

// What the program leaves at its defaults; the headless program and tests
// change it.
struct sessionOptions {
  // Saves an adopted or confirmed region into the program's current
  // configuration, changing nothing else there. Empty: the session saves its
  // own copy of the configuration.
  std::function<Error(const std::string& region)> saveRegion;
  // The capture backend. Empty: the process-wide factory.
  std::function<std::unique_ptr<capture::captureBackend>()> newBackend;
  // Capture driver detection. Empty: detectNpcap.
  std::function<capture::npcapStatus()> detectDriver;
  // The delivery queue's folder, clock and pacing.
  delivery::deliveryOptions delivery;
  // Pauses between bank upload attempts. Empty: the thread sleeps.
  std::function<void(std::chrono::nanoseconds)> snapshotSleep;
  // Where the console text goes without an observer. Null: standard output.
  std::ostream* console = nullptr;
  // Clear the screen before each console text (off when output is not a
  // terminal).
  bool clearScreen = true;
};

class statusSession {
 public:
  // Stops the session and waits for every thread it started.
  ~statusSession();
  statusSession(const statusSession&) = delete;
  statusSession& operator=(const statusSession&) = delete;

  // Starts capture unless it runs; the caller publishes the new status.
  void startCapture();
  // Detects the capture driver again, then startCapture.
  void recheckAndStart();
  // Takes the detected region as the saved one when the two differ.
  void confirmRegion();
  // Ends the session for good: consumers and capture are told to end, the
  // snapshot serialiser is cancelled, the delivery queue is stopped and
  // waited for. Safe to call more than once.
  void stop();

  // Hands a copy of the status to the observer, or redraws the console.
  void render();

  // Copies taken under the session's lock, numbered in the order taken.
  companionStatus status() const;
  Config config() const;

  // Whether a batch of `region` may be delivered now, with the configuration
  // to deliver it with (base URL without trailing "/").
  std::pair<Config, bool> deliveryConfig(const std::string& region);

  // Capture runs that ended by themselves and whose every event has been
  // handled (so their batches are in the delivery queue by now).
  std::uint64_t settledCaptureRuns() const;
  const std::filesystem::path& queueDir() const { return deliveries_->dir(); }

 private:
  friend std::unique_ptr<statusSession> newStatusSessionWithState(stateObserver, Config,
                                                                  sessionOptions);
  statusSession(stateObserver onState, Config cfg, sessionOptions options);

  void runCapture();
  void consumeEvents();
  void handleCaptureEvent(const capture::captureEvent& event);
  void handleRegionDetected(const capture::captureEvent& event);
  void handleMarketBatch(const capture::captureEvent& event);
  void handleBankSnapshot(const capture::captureEvent& event);
  void consumeSnapshotResults();
  void handleDeliveryUpdate(const delivery::deliveryUpdate& update);
  void noteHeldBatchesLocked(std::int64_t held);
  delivery::snapshotUploadResult uploadSnapshot(const delivery::snapshotJob& job);

  std::optional<Config> uploadConfig();
  std::pair<Config, bool> deliveryConfigLocked(const std::string& region) const;
  Error saveRegion(const Config& copy);
  void setError(std::string_view kind, const Error& err);
  void setProblemLocked(std::string_view kind, std::string sentence);
  void clearErrorLocked();

  mutable std::mutex mu_;  // guards cfg_, status_, captureStarted_, settledRuns_, copies_
  std::mutex consoleMu_;   // serialises console printing, guards printedCopy_
  std::uint64_t printedCopy_ = 0;  // newest status copy on the console
  Config cfg_;
  companionStatus status_;
  bool captureStarted_ = false;
  std::uint64_t settledRuns_ = 0;
  mutable std::uint64_t copies_ = 0;  // status copies handed out
  stateObserver onState_;
  sessionOptions options_;

  std::unique_ptr<capture::captureBackend> backend_;
  Context ctx_;
  capture::EventQueue events_{32};
  std::shared_ptr<delivery::snapshotResults> snapshotResults_;
  std::unique_ptr<delivery::snapshotSerialiser> snapshots_;
  std::unique_ptr<delivery::marketDeliveryQueue> deliveries_;

  std::thread eventConsumer_;
  std::thread resultConsumer_;
  std::mutex workerMu_;  // guards captureWorker_
  std::thread captureWorker_;
};

// Builds the session and starts its two consumers; capture is not started.
std::unique_ptr<statusSession> newStatusSessionWithState(stateObserver onState, Config cfg,
                                                         sessionOptions options = {});

// The regions the session accepts, after trimming and lowering the case.
bool isKnownRegion(std::string_view region);

}  // namespace ardvale::core
