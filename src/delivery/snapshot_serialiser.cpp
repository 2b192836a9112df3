/*
 * Passes snapshot jobs from submitting threads to one worker thread through a single slot guarded
 * by `mu_`, with `wake_` signalling that the slot was filled. The worker empties the slot, runs
 * the upload outside the lock and sends the outcome to `results_`. Both of its channel waits take
 * `ctx_`, so cancelling that context is how the worker is told to end.
 */
#include "delivery/snapshot_serialiser.h"

namespace ardvale::delivery {

std::unique_ptr<snapshotSerialiser> newSnapshotSerialiser(
    snapshotUpload upload, std::shared_ptr<snapshotResults> results) {
  return std::make_unique<snapshotSerialiser>(std::move(upload), std::move(results));
}

// `worker_` is the last member declared, so the channel, mutex and slot that run() uses exist
// before its thread starts.
snapshotSerialiser::snapshotSerialiser(snapshotUpload upload,
                                       std::shared_ptr<snapshotResults> results)
    : ctx_(Context::background().child()),
      upload_(std::move(upload)),
      results_(std::move(results)),
      worker_([this] { run(); }) {}

snapshotSerialiser::~snapshotSerialiser() {
  stop();
  worker_.join();
}

void snapshotSerialiser::stop() {
  ctx_.cancel();
}

void snapshotSerialiser::submit(const std::string& region, const std::vector<snapshotCount>& rows) {
  {
    std::lock_guard lock(mu_);
    pending_ = snapshotJob{region, rows};
  }
  wake_.trySend(true);
}

std::optional<snapshotJob> snapshotSerialiser::takePending() {
  std::lock_guard lock(mu_);
  std::optional<snapshotJob> job = std::move(pending_);
  pending_.reset();
  return job;
}

void snapshotSerialiser::run() {
  while (wake_.receive(ctx_)) {
    // A job submitted during an upload goes right after it.
    while (auto job = takePending()) {
      auto outcome = upload_(*job);
      if (results_->send(ctx_, {outcome.Reply, outcome.Err})) return;
    }
  }
}

}  // namespace ardvale::delivery
