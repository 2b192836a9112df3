// Drains queue folders of market batches to the dev service on 127.0.0.1 and
// prints what one delivered batch costs: the CPU time of the queue's worker
// thread (upload included, the service excluded) and the wall time. A short
// and a long backlog are drained in the same run, so their ratio shows how the
// cost of a batch grows with the number of batches waiting behind it.
//
//   bench_delivery_drain [short=200] [long=4000] [batch-bytes=10240] [drain=2000]
//
// The last figure is a separate drain of `drain` batches, timed from the
// queue's start until it reports an empty folder.
#include <stdlib.h>
#include <time.h>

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

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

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

struct drainFigures {
  int delivered = 0;
  double wallSeconds = 0;
  double workerCPUPerBatch = 0;  // seconds, between the first and the last delivery
};

drainFigures drain(const std::string& url, const fs::path& dir) {
  std::mutex mu;
  std::condition_variable emptied;
  bool done = false;
  drainFigures figures;
  double firstCPU = 0, lastCPU = 0;
  // Reports come from the queue's worker thread, so its CPU clock is read here.
  auto observer = [&](const delivery::deliveryUpdate& u) {
    std::lock_guard lock(mu);
    if (u.DeliveredAt != delivery::SysTime{}) {
      lastCPU = threadCPUSeconds();
      if (figures.delivered++ == 0) firstCPU = lastCPU;
    }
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
  auto queue = delivery::newMarketDeliveryQueue(config, observer, {.dir = dir});
  {
    std::unique_lock lock(mu);
    emptied.wait(lock, [&] { return done; });
  }
  figures.wallSeconds = duration<double>(steady_clock::now() - started).count();
  queue->stop();
  if (figures.delivered > 1)
    figures.workerCPUPerBatch = (lastCPU - firstCPU) / (figures.delivered - 1);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int shortBacklog = argc > 1 ? std::atoi(argv[1]) : 200;
  int longBacklog = argc > 2 ? std::atoi(argv[2]) : 4000;
  std::size_t bytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10240;
  int drainCount = argc > 4 ? std::atoi(argv[4]) : 2000;

  devservice::Options options;
  options.knownTokens = {kToken};
  devservice::DevService service(options);
  if (!service.start(0)) return 1;

  std::string pattern = (fs::temp_directory_path() / "ardvale-bench-XXXXXX").string();
  fs::path root = mkdtemp(pattern.data());
  std::printf("batches of about %zu bytes to %s\n", bytes, service.url().c_str());

  double perBatch[2] = {0, 0};
  int backlogs[2] = {shortBacklog, longBacklog};
  for (int i = 0; i < 2; ++i) {
    fs::path dir = root / ("backlog-" + std::to_string(backlogs[i]));
    fillQueue(dir, backlogs[i], bytes);
    auto f = drain(service.url(), dir);
    perBatch[i] = f.workerCPUPerBatch;
    std::printf("  backlog %5d: %d delivered, worker CPU %.3f ms per batch, wall %.2f s\n",
                backlogs[i], f.delivered, f.workerCPUPerBatch * 1000, f.wallSeconds);
  }
  if (perBatch[0] > 0)
    std::printf("  CPU per batch, backlog %d / backlog %d: %.2fx\n", longBacklog, shortBacklog,
                perBatch[1] / perBatch[0]);

  if (drainCount > 0) {
    fs::path dir = root / "drain";
    fillQueue(dir, drainCount, bytes);
    auto f = drain(service.url(), dir);
    std::printf("  drain of %d: %.2f s (%.2f ms per batch)\n", f.delivered, f.wallSeconds,
                f.wallSeconds * 1000 / f.delivered);
  }
  fs::remove_all(root);
  service.stop();
}
