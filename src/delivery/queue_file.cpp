#include "delivery/queue_file.h"

#include <optional>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_check.h"
#include "base/time.h"
#include "platform/config_dir.h"
#include "platform/path_text.h"

namespace ardvale::delivery {

Result<std::string> encodeQueuedBatch(const queuedMarketBatch& batch) {
  json::Writer w;
  w.beginObject();
  w.key("batch_id").string(batch.BatchID);
  w.key("region").string(batch.Region);
  w.key("captured_at").string(timefmt::utcNano(batch.CapturedAt));
  w.key("orders").beginArray();
  // Orders are embedded as given, so each is checked on the way in.
  for (std::size_t i = 0; i < batch.Orders.size(); ++i) {
    if (!w.checkedRaw(batch.Orders[i])) {
      return fail(Error::New(fmt::format("write market batch: order {} is not valid JSON", i)));
    }
  }
  w.endArray();
  w.endObject();
  if (w.error()) return fail(w.error());
  return w.take();
}

namespace {

Error shapeError(std::string_view what) {
  return Error::New(fmt::format("queued batch: {}", what));
}

// Where each member of interest lies in the file; the last of equal keys
// counts, as in any JSON reader.
struct BatchSpans {
  std::optional<std::string_view> batchID, region, capturedAt, orders;
  std::vector<std::string_view> orderValues;  // the elements of "orders", when an array
  std::size_t end = 0;                        // just after the object
};

// The text of a JSON string token; `token` is known to be valid.
std::string stringValue(std::string_view token) {
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return nlohmann::json::parse(token).get<std::string>();
}

// The elements of the array at `at`, recorded into `values`; the position
// after the array, or nullopt when it is not valid JSON.
std::optional<std::size_t> readArray(std::string_view text, std::size_t at,
                                     std::vector<std::string_view>& values) {
  values.clear();
  std::size_t i = json::skipSpace(text, at + 1);
  if (i < text.size() && text[i] == ']') return i + 1;
  while (true) {
    std::size_t begin = json::skipSpace(text, i);
    auto end = json::skipValue(text, begin);
    if (!end) return std::nullopt;
    values.push_back(text.substr(begin, *end - begin));
    i = json::skipSpace(text, *end);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') return i + 1;
    if (text[i++] != ',') return std::nullopt;
  }
}

// One pass over the top-level object at `at`, checking all of it; nullopt
// when it is not JSON. Missing members stay unset.
std::optional<BatchSpans> readMembers(std::string_view text, std::size_t at) {
  BatchSpans spans;
  std::size_t i = json::skipSpace(text, at + 1);
  if (i < text.size() && text[i] == '}') {
    spans.end = i + 1;
    return spans;
  }
  while (true) {
    i = json::skipSpace(text, i);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    auto keyEnd = json::skipValue(text, i);
    if (!keyEnd) return std::nullopt;
    std::string key = stringValue(text.substr(i, *keyEnd - i));
    i = json::skipSpace(text, *keyEnd);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    std::size_t begin = json::skipSpace(text, i + 1);
    std::optional<std::size_t> end;
    if (key == "orders" && begin < text.size() && text[begin] == '[') {
      end = readArray(text, begin, spans.orderValues);
    } else {
      end = json::skipValue(text, begin);
    }
    if (!end) return std::nullopt;
    std::string_view value = text.substr(begin, *end - begin);
    if (key == "batch_id") spans.batchID = value;
    if (key == "region") spans.region = value;
    if (key == "captured_at") spans.capturedAt = value;
    if (key == "orders") spans.orders = value;
    i = json::skipSpace(text, *end);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == '}') {
      spans.end = i + 1;
      return spans;
    }
    if (text[i++] != ',') return std::nullopt;
  }
}

// A present member that is not null.
bool given(const std::optional<std::string_view>& value) { return value && *value != "null"; }

bool isString(std::string_view value) { return value.front() == '"'; }

}  // namespace

Result<queuedMarketBatch> parseQueuedBatch(std::string_view text) {
  // The file is read in place: the orders are passed on as the file holds
  // them, without being parsed into values and written out again.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  std::size_t start = text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  std::size_t at = json::skipSpace(text, start);
  if (at >= text.size() || text[at] != '{') {
    return fail(shapeError(json::isValid(text.substr(start)) ? "not a JSON object" : "not JSON"));
  }
  auto spans = readMembers(text, at);
  if (!spans || json::skipSpace(text, spans->end) != text.size()) {
    return fail(shapeError("not JSON"));
  }

  queuedMarketBatch batch;
  auto readText = [&](const char* key, const std::optional<std::string_view>& value,
                      std::string& out) -> Error {
    if (!given(value)) return Error();
    if (!isString(*value)) return shapeError(fmt::format("\"{}\" is not a string", key));
    out = stringValue(*value);
    return Error();
  };
  if (Error err = readText("batch_id", spans->batchID, batch.BatchID)) return fail(err);
  if (Error err = readText("region", spans->region, batch.Region)) return fail(err);

  // Only a missing or null "captured_at" is the zero time; any text, the
  // empty text too, must be RFC 3339.
  if (given(spans->capturedAt)) {
    if (!isString(*spans->capturedAt)) {
      return fail(shapeError("\"captured_at\" is not a string"));
    }
    auto when = timefmt::parseRFC3339(stringValue(*spans->capturedAt));
    if (!when) return fail(shapeError("\"captured_at\" is not RFC 3339 text"));
    batch.CapturedAt = *when;
  }

  if (given(spans->orders)) {
    if (spans->orders->front() != '[') return fail(shapeError("\"orders\" is not an array"));
    batch.Orders.reserve(spans->orderValues.size());
    for (std::string_view order : spans->orderValues) batch.Orders.emplace_back(order);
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

std::filesystem::path queuedFile(const std::filesystem::path& dir, std::string_view name) {
  return dir / platform::pathFromUtf8(name);
}

std::filesystem::path defaultQueueDir() {
  auto appDir = platform::appConfigDir();
  if (!appDir) return "market-queue";
  return *appDir / "market-queue";
}

}  // namespace ardvale::delivery
