// Times one refresh of the queue folder's index when the folder is listed
// again each time (the way of a system without a folder watch), for folders
// of 10, 100 and 1,000 queued batches. A plain timing program, run by hand:
//
//   bench_queue_refresh
//
// The folders lie in the system's temporary folder and are removed after.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "delivery/queue_file.h"
#include "delivery/queue_index.h"

int main() {
  using namespace ardvale;
  namespace fs = std::filesystem;
  using clock = std::chrono::steady_clock;

  const fs::path root =
      fs::temp_directory_path() /
      ("ardvale-queue-refresh-" + std::to_string(clock::now().time_since_epoch().count()));
  for (int count : {10, 100, 1000}) {
    const fs::path dir = root / std::to_string(count);
    fs::create_directories(dir);
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < count; ++i) {
      const auto captured = now + std::chrono::nanoseconds(i);
      std::ofstream(dir / delivery::queueFileName(captured, "bench-" + std::to_string(i)),
                    std::ios::binary)
          << std::string(10240, 'x');
    }
    delivery::queueFolderIndex index(dir, /*watch=*/false);
    index.refresh();  // the first listing also learns each file
    constexpr int kRefreshes = 20;
    const auto started = clock::now();
    for (int i = 0; i < kRefreshes; ++i) index.refresh();
    const double ms =
        std::chrono::duration<double, std::milli>(clock::now() - started).count() / kRefreshes;
    std::printf("%5d queued files: %.2f ms per refresh\n", count, ms);
  }
  fs::remove_all(root);
}
