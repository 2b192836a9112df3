#include "delivery/queue_file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"

namespace ardvale::delivery {

Result<std::string> encodeQueuedBatch(const queuedMarketBatch& batch) {
  // The writer embeds raw values as given, so each order is checked first.
  for (std::size_t i = 0; i < batch.Orders.size(); ++i) {
    if (!nlohmann::json::accept(batch.Orders[i])) {
      return fail(Error::New(fmt::format("write market batch: order {} is not valid JSON", i)));
    }
  }
  json::Writer w;
  w.beginObject();
  w.key("batch_id").string(batch.BatchID);
  w.key("region").string(batch.Region);
  w.key("captured_at").string(timefmt::utcNano(batch.CapturedAt));
  w.key("orders").beginArray();
  for (const auto& order : batch.Orders) w.raw(order);
  w.endArray();
  w.endObject();
  if (w.error()) return fail(w.error());
  return w.take();
}

namespace {

Error shapeError(std::string_view what) {
  return Error::New(fmt::format("queued batch: {}", what));
}

}  // namespace

Result<queuedMarketBatch> parseQueuedBatch(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(shapeError("not JSON"));
  if (!value.is_object()) return fail(shapeError("not a JSON object"));

  queuedMarketBatch batch;
  auto readText = [&](const char* key, std::string& out) -> Error {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return Error();
    if (!it->is_string()) return shapeError(fmt::format("\"{}\" is not a string", key));
    out = it->get<std::string>();
    return Error();
  };
  if (Error err = readText("batch_id", batch.BatchID)) return fail(err);
  if (Error err = readText("region", batch.Region)) return fail(err);

  // Only a missing or null "captured_at" is the zero time; any text, the
  // empty text too, must be RFC 3339.
  if (auto captured = value.find("captured_at"); captured != value.end() && !captured->is_null()) {
    if (!captured->is_string()) return fail(shapeError("\"captured_at\" is not a string"));
    auto when = timefmt::parseRFC3339(captured->get_ref<const std::string&>());
    if (!when) return fail(shapeError("\"captured_at\" is not RFC 3339 text"));
    batch.CapturedAt = *when;
  }

  auto orders = value.find("orders");
  if (orders != value.end() && !orders->is_null()) {
    if (!orders->is_array()) return fail(shapeError("\"orders\" is not an array"));
    batch.Orders.reserve(orders->size());
    for (const auto& order : *orders) {
      batch.Orders.push_back(order.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return batch;
}

std::string queueFileName(SysTime capturedAt, std::string_view batchID) {
  auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(capturedAt.time_since_epoch()).count();
  return fmt::format("{:020d}-{}.json", nanos, batchID);
}

bool isQueuedName(std::string_view name) {
  return name.ends_with(".json");
}

std::filesystem::path defaultQueueDir() {
  auto configFile = config::configPath();
  if (!configFile) return "market-queue";
  return std::filesystem::path(*configFile).parent_path() / "market-queue";
}

}  // namespace ardvale::delivery
