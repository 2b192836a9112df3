// Shared pieces of the queue tests: the dev service on 127.0.0.1 with one
// known token, its admin routes, and a recorder of the queue's reports.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "delivery/market_queue.h"
#include "dev_service.h"
#include "support/dev_service_records.h"
#include "support/temp_dir.h"

namespace ardvale::delivery::testing {

inline constexpr const char* kToken = "av_queue_test_token";

class DevServiceFixture {
 public:
  DevServiceFixture() : service_(options()) {
    auto port = service_.start(0);
    if (!port) throw std::runtime_error(port.error().message());
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
  }
  ~DevServiceFixture() {
    ardvale::testing::keepDevServiceRecords(url());
    service_.stop();
  }

  std::string url() const { return service_.url(); }

  // The market bodies the service took in, in arrival order, parsed.
  nlohmann::json market() {
    nlohmann::json bodies = nlohmann::json::array();
    for (const auto& record : marketRecords()) bodies.push_back(record.at("body"));
    return bodies;
  }
  // The same bodies exactly as they arrived.
  std::vector<std::string> marketRaw() {
    std::vector<std::string> raw;
    for (const auto& record : marketRecords()) raw.push_back(record.at("raw").get<std::string>());
    return raw;
  }
  // The bank snapshot bodies, likewise.
  nlohmann::json snapshots() {
    auto res = admin_->Get("/admin/snapshots");
    return nlohmann::json::parse(res->body);
  }
  std::vector<std::string> deliveredIDs() {
    std::vector<std::string> ids;
    for (const auto& body : market()) ids.push_back(body.at("batch_id").get<std::string>());
    return ids;
  }
  void fault(const nlohmann::json& spec) {
    auto res = admin_->Post("/admin/faults", spec.dump(), "application/json");
    ASSERT_TRUE(res && res->status / 100 == 2);
  }

  // A config callback that lets every batch go with `token`.
  deliveryConfig allow(std::string token = kToken) {
    return [url = url() + "/", token](const std::string& region) {
      config::Config cfg;
      cfg.BaseURL = url;
      cfg.Token = token;
      cfg.Region = region;
      return std::pair{cfg, true};
    };
  }

 private:
  // Each record is {"raw": the body as received, "body": the body parsed}.
  nlohmann::json marketRecords() {
    auto res = admin_->Get("/admin/market");
    return nlohmann::json::parse(res->body);
  }
  static devservice::Options options() {
    devservice::Options o;
    o.knownTokens = {kToken};
    return o;
  }
  devservice::DevService service_;
  std::unique_ptr<httplib::Client> admin_;
};

// Collects the queue's reports and lets a test wait for one.
class Reports {
 public:
  deliveryObserver observer() {
    return [this](const deliveryUpdate& u) {
      std::lock_guard lock(mu_);
      all_.push_back(u);
      changed_.notify_all();
    };
  }
  // Waits until `done` holds for the reports so far; false after `timeout`.
  bool waitFor(std::function<bool(const std::vector<deliveryUpdate>&)> done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(all_); });
  }
  std::vector<deliveryUpdate> all() {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<deliveryUpdate> all_;
};

inline int deliveries(const std::vector<deliveryUpdate>& reports) {
  int n = 0;
  for (const auto& r : reports) n += r.DeliveredAt != SysTime{} ? 1 : 0;
  return n;
}

// The reports that carry an error, in order. (The start-up pass may report
// an empty folder before anything is enqueued.)
inline std::vector<deliveryUpdate> failures(const std::vector<deliveryUpdate>& reports) {
  std::vector<deliveryUpdate> out;
  for (const auto& r : reports) {
    if (r.Error) out.push_back(r);
  }
  return out;
}

// The first report that says the queue is empty without an error.
inline bool emptied(const std::vector<deliveryUpdate>& reports) {
  for (const auto& r : reports) {
    if (r.QueuedBatches == 0 && !r.Error && r.DeliveredAt == SysTime{}) return true;
  }
  return false;
}

}  // namespace ardvale::delivery::testing
