// Runs bank snapshot uploads one at a time on a worker of its own. At most
// one job waits; a newer submission replaces it unsent.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "delivery/snapshot_client.h"

namespace ardvale::delivery {

struct snapshotJob {
  std::string Region;
  std::vector<snapshotCount> Counts;  // a private copy
};

struct snapshotResult {
  snapshotReply Reply;
  ardvale::Error Err;
};

using snapshotUpload = std::function<snapshotUploadResult(const snapshotJob&)>;
using snapshotResults = Channel<snapshotResult>;

class snapshotSerialiser {
 public:
  // Starts the worker. `results` receives one result for each upload that
  // ran; the caller reads it for as long as the serialiser lives.
  snapshotSerialiser(snapshotUpload upload, std::shared_ptr<snapshotResults> results);
  // Stops the worker and waits for it, which includes an upload that is
  // running (uploads have no cancellation).
  ~snapshotSerialiser();
  snapshotSerialiser(const snapshotSerialiser&) = delete;
  snapshotSerialiser& operator=(const snapshotSerialiser&) = delete;

  // Stores the job as the one waiting and wakes the worker; never waits for
  // an upload.
  void submit(const std::string& region, const std::vector<snapshotCount>& rows);
  // Cancels the worker without waiting for it.
  void stop();

 private:
  void run();
  std::optional<snapshotJob> takePending();

  Context ctx_;
  snapshotUpload upload_;
  std::shared_ptr<snapshotResults> results_;
  Channel<bool> wake_{1};
  std::mutex mu_;  // guards pending_
  std::optional<snapshotJob> pending_;
  std::thread worker_;
};

std::unique_ptr<snapshotSerialiser> newSnapshotSerialiser(snapshotUpload upload,
                                                          std::shared_ptr<snapshotResults> results);

}  // namespace ardvale::delivery
