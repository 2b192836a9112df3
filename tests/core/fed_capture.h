// A capture backend for tests: it forwards what the test feeds it, then
// returns the run's outcome once the feed is closed. Every kind of capture
// event (unknown regions, bank rows, failed runs) can be shown this way.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "capture/backend.h"

namespace ardvale::testing {

class fedCapture : public capture::captureBackend {
 public:
  explicit fedCapture(std::shared_ptr<Channel<capture::captureEvent>> feed, Error outcome = Error(),
                      std::pair<bool, std::string> available = {true, ""},
                      bool needsDriver = true)
      : feed_(std::move(feed)),
        outcome_(std::move(outcome)),
        available_(std::move(available)),
        needsDriver_(needsDriver) {}

  std::pair<bool, std::string> Available() override { return available_; }
  bool NeedsDriver() const override { return needsDriver_; }
  Error Run(const Context& ctx, capture::EventQueue& events) override {
    for (;;) {
      auto event = feed_->receive(ctx);
      if (!event) return ctx.cancelled() ? ctx.cause() : outcome_;
      if (Error err = events.send(ctx, std::move(*event))) return err;
    }
  }

 private:
  std::shared_ptr<Channel<capture::captureEvent>> feed_;
  Error outcome_;
  std::pair<bool, std::string> available_;
  bool needsDriver_;
};

inline capture::captureEvent regionEvent(std::string region) {
  capture::captureEvent e;
  e.Kind = capture::captureRegionDetected;
  e.Region = std::move(region);
  return e;
}

inline capture::captureEvent marketEvent(std::vector<std::string> orders) {
  capture::captureEvent e;
  e.Kind = capture::captureMarketBatch;
  e.MarketOrders = std::move(orders);
  return e;
}

inline capture::captureEvent errorEvent(std::string kind, Error err) {
  capture::captureEvent e;
  e.Kind = capture::captureError;
  e.ErrorKind = std::move(kind);
  e.Err = std::move(err);
  return e;
}

}  // namespace ardvale::testing
