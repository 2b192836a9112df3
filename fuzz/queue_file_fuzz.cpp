// Differential check of the queue file reader, which reads a batch in place,
// against a reading through a full JSON tree. Queue files are outside input:
// anyone with the user's rights can write one. A difference traps:
// - the JSON check must accept exactly what the full parser accepts, except
//   a leading byte order mark, which it refuses and the parser skips, and a
//   NUL byte, where the parser ends its input and the check refuses the text;
// - the checked compaction must take what the check takes, and give the same
//   text as the plain compaction;
// - the reader must refuse exactly the files the tree refuses, with the same
//   error, and read the same batch from the others, each order an equal value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_check.h"
#include "base/time.h"
#include "delivery/queue_file.h"

namespace {

using Json = nlohmann::json;
using ardvale::delivery::queuedMarketBatch;

struct Reading {
  std::string error;  // empty when the file is a batch
  queuedMarketBatch batch;
  Json orders = Json::array();
};

Reading refused(std::string why) {
  Reading r;
  r.error = std::move(why);
  return r;
}

Reading readThroughTree(std::string_view text) {
  Reading r;
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) return refused("queued batch: not JSON");
  if (!value.is_object()) return refused("queued batch: not a JSON object");
  for (const char* key : {"batch_id", "region", "captured_at"}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return refused(std::string("queued batch: \"") + key + "\" is not a string");
    }
    const auto& member = it->get_ref<const std::string&>();
    if (key == std::string_view("batch_id")) r.batch.BatchID = member;
    if (key == std::string_view("region")) r.batch.Region = member;
    if (key == std::string_view("captured_at")) {
      auto when = ardvale::timefmt::parseRFC3339(member);
      if (!when) return refused("queued batch: \"captured_at\" is not RFC 3339 text");
      r.batch.CapturedAt = *when;
    }
  }
  auto orders = value.find("orders");
  if (orders != value.end() && !orders->is_null()) {
    if (!orders->is_array()) return refused("queued batch: \"orders\" is not an array");
    r.orders = *orders;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The full parser ends its input at a NUL byte outside a string; the reader
  // and the check refuse any NUL byte.
  if (text.find('\0') != std::string_view::npos) {
    auto got = ardvale::delivery::parseQueuedBatch(text);
    if (ardvale::json::isValid(text) || got || got.error().message() != "queued batch: not JSON") {
      std::abort();
    }
    return 0;
  }
  const bool byteOrderMark = text.starts_with("\xEF\xBB\xBF");
  const bool valid = ardvale::json::isValid(text);
  if (valid != (!byteOrderMark && Json::accept(text))) std::abort();
  std::string compacted = "[";
  if (ardvale::json::appendCompacted(compacted, text) != valid) std::abort();
  if (compacted != (valid ? "[" + ardvale::json::compact(text) : "[")) std::abort();

  Reading want = readThroughTree(text);
  auto got = ardvale::delivery::parseQueuedBatch(text);
  if (!got) {
    if (got.error().message() != want.error) std::abort();
    return 0;
  }
  if (!want.error.empty()) std::abort();
  if (got->BatchID != want.batch.BatchID || got->Region != want.batch.Region ||
      got->CapturedAt != want.batch.CapturedAt || got->Orders.size() != want.orders.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < got->Orders.size(); ++i) {
    if (Json::parse(got->Orders[i]) != want.orders[i]) std::abort();
  }
  return 0;
}
