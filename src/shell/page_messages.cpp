/*
 * Checks the calls the page sends as JSON text and builds the JSON texts that go back to it. A
 * call is an object with an unsigned "id", a "name" and an "args" string; its reply carries the
 * same id, so the page can match the two, while an event has a name and no id.
 */
#include "shell/page_messages.h"

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace ardvale::shell {

namespace {

// The largest integer a page's number holds exactly.
constexpr std::uint64_t kMaxCallID = (std::uint64_t{1} << 53) - 1;

}  // namespace

Result<pageCall> parseCall(std::string_view message) {
  if (message.size() > kMaxCallMessageBytes) return fail(Error::New("call too large"));
  // Text that does not parse gives a discarded value instead of an exception; that is no object
  // either, so the next test refuses both.
  const auto parsed = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return fail(Error::New("bad call"));
  const auto id = parsed.find("id");
  const auto name = parsed.find("name");
  const auto args = parsed.find("args");
  // Ids run from 1 to 9007199254740991; 0, -1 and 1.5 are all refused.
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

std::string replyMessage(std::uint64_t id, const Result<std::string>& result) {
  json::Writer w;
  w.beginObject().key("id").unsignedInteger(id).key("ok").boolean(result.has_value());
  if (result) {
    // The result is already JSON and goes in unquoted.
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

}  // namespace ardvale::shell
