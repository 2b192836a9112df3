// Upload of one bank snapshot to the service, with retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "delivery/snapshot_aggregate.h"
#include "service/http_client.h"

namespace ardvale::delivery {

inline constexpr std::size_t kMaxSnapshotBodyBytes = 8'388'608;  // 8 MiB
inline constexpr int kSnapshotAttempts = 4;

// The service's answer. Missing members read as zero.
struct snapshotReply {
  bool OK = false;
  std::int64_t Rows = 0;
  std::int64_t Locations = 0;
  std::string Error;
};

struct snapshotUploadResult {
  snapshotReply Reply;
  ardvale::Error Err;
};

// The JSON body: {"region", "scope": "bank_overview", "counts": [...]}.
Result<std::string> encodeSnapshotPayload(const std::string& region,
                                          const std::vector<snapshotCount>& counts);

// Performs one snapshot upload. Blocks for the whole upload, retries
// included; it has no cancellation.
struct snapshotClient {
  std::string BaseURL;  // without trailing "/"
  std::string Token;
  std::string Region;
  // Absent: a new client with a 30-second time-out for each upload.
  std::shared_ptr<const service::HttpClient> Client;
  // Absent: the thread sleeps.
  std::function<void(std::chrono::nanoseconds)> Sleep;

  // Aggregates `rows` and sends them; up to four attempts, with pauses of 1,
  // 4 and 9 s, while no reply arrives or the service answers 500 or above.
  snapshotUploadResult upload(const std::vector<snapshotCount>& rows) const;
};

}  // namespace ardvale::delivery
