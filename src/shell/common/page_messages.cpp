#include "shell/common/page_messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace ardvale::shell {

namespace {

// The largest integer a page's number holds exactly.
constexpr std::uint64_t kMaxCallID = (std::uint64_t{1} << 53) - 1;

}  // namespace

Result<pageCall> parseCall(std::string_view message, std::size_t maxBytes) {
  if (message.size() > maxBytes) return fail(Error::New("call too large"));
  const auto parsed = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return fail(Error::New("bad call"));
  const auto id = parsed.find("id");
  const auto name = parsed.find("name");
  const auto args = parsed.find("args");
  if (id == parsed.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
      id->get<std::uint64_t>() > kMaxCallID) {
    return fail(Error::New("bad call id"));
  }
  if (name == parsed.end() || !name->is_string() || args == parsed.end() || !args->is_string()) {
    return fail(Error::New("bad call"));
  }
  pageCall call{id->get<std::uint64_t>(), name->get<std::string>(), args->get<std::string>()};
  if (call.name.empty() || call.name.size() > kMaxOperationNameBytes) {
    return fail(Error::New("unknown operation"));
  }
  return call;
}

std::optional<std::uint64_t> refusedCallId(std::string_view message) {
  constexpr std::string_view prefix = R"({"id":)";
  if (!message.starts_with(prefix)) return std::nullopt;
  std::uint64_t id = 0;
  std::size_t digits = 0;
  for (char c : message.substr(prefix.size())) {
    if (c < '0' || c > '9') break;
    if (++digits > 16) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const char after = prefix.size() + digits < message.size() ? message[prefix.size() + digits] : '\0';
  if (digits == 0 || (after != ',' && after != '}') || id == 0 || id > kMaxCallID) {
    return std::nullopt;
  }
  return id;
}

std::string callMessage(const pageCall& call) {
  json::Writer w;
  w.beginObject()
      .key("id").unsignedInteger(call.id)
      .key("name").string(call.name)
      .key("args").string(call.args)
      .endObject();
  return w.take();
}

std::string replyMessage(std::uint64_t id, const Result<std::string>& result) {
  json::Writer w;
  w.beginObject().key("id").unsignedInteger(id).key("ok").boolean(result.has_value());
  if (result) {
    w.key("result").raw(*result);
  } else {
    w.key("error").string(result.error().message());
  }
  w.endObject();
  return w.take();
}

std::string eventMessage(std::string_view event, std::string_view json) {
  json::Writer w;
  w.beginObject().key("event").string(event).key("data").raw(json).endObject();
  return w.take();
}

std::string frameMessage(std::string_view message) {
  const auto size = static_cast<std::uint32_t>(message.size());
  std::string frame;
  frame.reserve(4 + message.size());
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  frame.append(message);
  return frame;
}

Result<std::vector<std::string>> frameReader::feed(std::string_view bytes) {
  if (broken_) return fail(Error::New("the message stream is broken"));
  buffer_.append(bytes);
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (buffer_.size() - at >= 4) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(buffer_[at + i]);
    if (size > kMaxFrameBytes) {
      broken_ = true;
      buffer_.clear();
      return fail(Error::New("a message of " + std::to_string(size) + " bytes is too large"));
    }
    if (buffer_.size() - at - 4 < size) break;
    messages.emplace_back(buffer_, at + 4, size);
    at += 4 + size;
  }
  buffer_.erase(0, at);
  return messages;
}

}  // namespace ardvale::shell
