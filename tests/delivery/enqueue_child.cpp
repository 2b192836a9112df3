// Child process of the crash test: enqueues batches until it is killed, and
// after each enqueue that returned success prints the batch's sequence number.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "delivery/market_queue.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  using namespace ardvale::delivery;
  auto hold = [](const std::string&) { return std::pair{ardvale::config::Config{}, false}; };
  auto queue = newMarketDeliveryQueue(hold, nullptr, {.dir = argv[1]});
  // The parent starts its random countdown once the child is ready, so a
  // slow start (sanitizer builds) does not eat the whole lifetime.
  if (::write(STDOUT_FILENO, "ready\n", 6) < 0) return 1;
  const std::string padding(8000, 'p');
  for (long seq = std::atol(argv[2]);; ++seq) {
    std::string order = "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + padding + "\"}";
    if (queue->enqueue("west", {order})) return 1;
    std::string line = std::to_string(seq) + "\n";
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 1;
  }
}
