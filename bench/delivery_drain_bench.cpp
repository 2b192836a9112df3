// Drains a queue folder of market batches to the dev service on 127.0.0.1,
// once with the queue's per-file count cache and once re-reading every file
// for each report, and prints both times and their ratio.
//
//   bench_delivery_drain [batches=2000] [batch-bytes=25600] [both|cached|uncached]
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "delivery/market_queue.h"
#include "dev_service.h"

namespace {

using namespace ardvale;
using namespace std::chrono;
namespace fs = std::filesystem;

constexpr const char* kToken = "av_bench_token";

// Writes `count` batches of about `bytes` bytes each, captured just now.
void fillQueue(const fs::path& dir, int count, std::size_t bytes) {
  fs::create_directories(dir);
  auto now = system_clock::now();
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> orders;
    std::size_t size = 0;
    for (int n = 0; size < bytes; ++n) {
      std::string order =
          "{\"Id\":" + std::to_string(i * 1000 + n) +
          ",\"ItemTypeId\":\"T4_BAG\",\"UnitPriceSilver\":125000,\"Amount\":3,"
          "\"Tier\":4,\"QualityLevel\":1,\"EnchantmentLevel\":0,\"AuctionType\":\"offer\"}";
      size += order.size() + 1;
      orders.push_back(std::move(order));
    }
    std::string id = "bench-" + std::to_string(i);
    auto captured = now + nanoseconds(i);
    auto text = delivery::encodeQueuedBatch({id, "west", captured, orders});
    std::ofstream(dir / delivery::queueFileName(captured, id), std::ios::binary) << *text;
  }
}

double drainSeconds(const std::string& url, const fs::path& dir, bool cached) {
  std::mutex mu;
  std::condition_variable emptied;
  bool done = false;
  int delivered = 0;
  auto observer = [&](const delivery::deliveryUpdate& u) {
    std::lock_guard lock(mu);
    if (u.DeliveredAt != delivery::SysTime{}) ++delivered;
    if (u.QueuedBatches == 0 && !u.Error && u.DeliveredAt == delivery::SysTime{}) {
      done = true;
      emptied.notify_all();
    }
  };
  auto config = [url](const std::string& region) {
    config::Config cfg;
    cfg.BaseURL = url;
    cfg.Token = kToken;
    cfg.Region = region;
    return std::pair{cfg, true};
  };
  auto started = steady_clock::now();
  auto queue =
      delivery::newMarketDeliveryQueue(config, observer, {.dir = dir, .cacheFileCounts = cached});
  {
    std::unique_lock lock(mu);
    emptied.wait(lock, [&] { return done; });
  }
  double seconds = duration<double>(steady_clock::now() - started).count();
  queue->stop();
  std::printf("  %-9s %d batches delivered in %.2f s (%.2f ms per batch)\n",
              cached ? "cached:" : "uncached:", delivered, seconds, seconds * 1000 / delivered);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 25600;
  std::string mode = argc > 3 ? argv[3] : "both";

  devservice::Options options;
  options.knownTokens = {kToken};
  devservice::DevService service(options);
  if (!service.start(0)) return 1;

  std::string pattern = (fs::temp_directory_path() / "ardvale-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  std::printf("draining %d batches of about %zu bytes to %s\n", count, bytes,
              service.url().c_str());

  double times[2] = {0, 0};
  for (bool cached : {true, false}) {
    if (mode != "both" && mode != (cached ? "cached" : "uncached")) continue;
    fs::path dir = root / (cached ? "cached" : "uncached");
    fillQueue(dir, count, bytes);
    times[cached ? 0 : 1] = drainSeconds(service.url(), dir, cached);
  }
  if (times[0] > 0 && times[1] > 0)
    std::printf("  uncached / cached: %.1fx\n", times[1] / times[0]);
  fs::remove_all(root);
  service.stop();
}
