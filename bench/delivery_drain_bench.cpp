// Drains queue folders of market batches to the dev service on 127.0.0.1 and
// prints what one delivered batch costs: the CPU time of the queue's worker
// thread (upload included, the service excluded) and the wall time. A short
// and a long backlog are drained in the same run, so their ratio shows how the
// cost of a batch grows with the number of batches waiting behind it.
//
//   bench_delivery_drain [short=200] [long=4000] [batch-bytes=10240] [drain=2000]
//
// Then a separate drain of `drain` batches, timed from the queue's start until
// it reports an empty folder, and the floor of what one batch costs: its
// durable write and one upload, each alone. The queue folders lie in TMPDIR.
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
#include "delivery/queue_file.h"
#include "dev_service.h"
#include "platform/files.h"
#include "service/market_upload.h"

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

// The orders of batch `i`, about `bytes` bytes of them.
std::vector<std::string> ordersOfBatch(int i, std::size_t bytes) {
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
  return orders;
}

// Writes `count` batches of about `bytes` bytes each, captured just now.
void fillQueue(const fs::path& dir, int count, std::size_t bytes) {
  fs::create_directories(dir);
  auto now = system_clock::now();
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> orders = ordersOfBatch(i, bytes);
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

// What every batch costs at the least, whatever the queue does around it:
// one durable write of its file (written, flushed, renamed, folder flushed)
// and its removal, and one upload over a kept connection. CPU of this thread
// per batch, in seconds.
struct floorFigures {
  double write = 0;
  double upload = 0;
};

floorFigures batchFloor(const std::string& url, const fs::path& dir, std::size_t bytes) {
  constexpr int kBatches = 500;
  fs::create_directories(dir);
  const std::vector<std::string> orders = ordersOfBatch(0, bytes);
  const auto captured = system_clock::now();
  const std::string text = *delivery::encodeQueuedBatch({"floor", "west", captured, orders});
  floorFigures figures;
  double started = threadCPUSeconds();
  for (int i = 0; i < kBatches; ++i) {
    const fs::path file = dir / delivery::queueFileName(captured, std::to_string(i));
    if (platform::writeFileAtomic(file, text)) return {};
    fs::remove(file);
  }
  figures.write = (threadCPUSeconds() - started) / kBatches;

  config::Config cfg;
  cfg.BaseURL = url;
  cfg.Token = kToken;
  cfg.Region = "west";
  started = threadCPUSeconds();
  for (int i = 0; i < kBatches; ++i) {
    auto result = service::uploadMarketBatchContext(Context::background(), cfg,
                                                    "floor-" + std::to_string(i), captured, orders);
    if (result.Err) return {};
  }
  figures.upload = (threadCPUSeconds() - started) / kBatches;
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
  // The floor's uploads share one connection, as a companion's do.
  options.keepConnections = true;
  devservice::DevService keeping(options);
  if (!keeping.start(0)) return 1;
  if (auto f = batchFloor(keeping.url(), root / "floor", bytes); f.write > 0) {
    std::printf("  floor per batch, this thread's CPU: durable write and removal %.3f ms, "
                "upload %.3f ms\n",
                f.write * 1000, f.upload * 1000);
  }
  fs::remove_all(root);
  keeping.stop();
  service.stop();
}
