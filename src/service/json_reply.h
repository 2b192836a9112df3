// Reading the service's JSON replies: one JSON value from the start of the
// body, members the program doesn't use ignored, nothing after the value read.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "service/http_client.h"

namespace ardvale::service {

// The first JSON value at the start of `text`; whatever follows it is ignored.
// Fails when no complete value is there.
Result<nlohmann::json> readFirstJSON(std::string_view text);

// One member of a reply object and where its value goes.
struct ReplyMember {
  const char* key;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

// Copies the listed members of `value` into their targets. A missing or null
// member leaves its target as it is; a member of the wrong type fails. `value`
// must be an object (or null, which sets nothing).
Error readMembers(const nlohmann::json& value, std::initializer_list<ReplyMember> members);

// Decodes the first JSON value of the response body, read through the limit of
// kReplyLimit bytes, into `target` (through its fromJSON overload).
template <class T>
Error decodeLimitedJSON(const HttpResponse& response, T& target) {
  std::string_view body = response.body;
  auto value = readFirstJSON(body.substr(0, kReplyLimit));
  if (!value) return value.error();
  return fromJSON(*value, target);
}

}  // namespace ardvale::service
