/*
 * Turns messages between the page and the program into JSON and back, and cuts a byte stream into
 * messages. parseCall checks size and nesting before it parses, then validates each member;
 * refusedCallOf picks just the id and bridge out of a call's first bytes, without parsing the
 * rest. The reply, event and call builders write the JSON. frameMessage puts a four-byte length,
 * highest byte first, before a message, and frameReader undoes this however the bytes were split.
 */
#include "shell/common/page_messages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "shell/common/message_json.h"

namespace ardvale::shell {

namespace {

// The largest integer a page's number holds exactly.
constexpr std::uint64_t kMaxCallID = (std::uint64_t{1} << 53) - 1;

bool isBridgeIdChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The allowed characters include no quote or backslash, so an accepted id reads the same in raw
// JSON text as when parsed; refusedCallOf relies on this.
bool isBridgeId(std::string_view text) {
  return text.size() >= kMinBridgeIdChars && text.size() <= kMaxBridgeIdChars &&
         std::ranges::all_of(text, isBridgeIdChar);
}

}  // namespace

// One pass without recursion, so hostile depth costs no stack. Exactly `most` levels pass: with
// most 1, "[1]" is accepted and "[[1]]" stops at its second bracket. Brackets inside strings do
// not count.
bool nestsDeeperThan(std::string_view json, int most) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, '"' included, ends nothing
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) return true;
    } else if (c == ']' || c == '}') {
      --depth;  // unbalanced text is the parser's to refuse
    }
  }
  return false;
}

Result<pageCall> parseCall(std::string_view message, std::size_t maxBytes) {
  if (message.size() > maxBytes) return fail(Error::New("call too large"));
  // The arguments sit inside a string, which this scan skips; they get a scan of their own once
  // unescaped.
  if (nestsDeeperThan(message)) return fail(Error::New("call nests too deeply"));
  const auto parsed = readMessageMembers(message);
  if (!parsed.is_object()) return fail(Error::New("bad call"));
  const auto id = parsed.find("id");
  const auto bridge = parsed.find("bridge");
  const auto name = parsed.find("name");
  const auto args = parsed.find("args");
  // Negative numbers and fractions, even 1.0, are not unsigned to the parser and fail here. The
  // test for a missing member must come first, as the others dereference the iterator.
  if (id == parsed.end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0 ||
      id->get<std::uint64_t>() > kMaxCallID) {
    return fail(Error::New("bad call id"));
  }
  if (bridge == parsed.end() || !bridge->is_string() ||
      !isBridgeId(bridge->get_ref<const std::string&>())) {
    return fail(Error::New("bad bridge id"));
  }
  if (name == parsed.end() || !name->is_string() || args == parsed.end() || !args->is_string()) {
    return fail(Error::New("bad call"));
  }
  pageCall call{id->get<std::uint64_t>(), bridge->get<std::string>(), name->get<std::string>(),
                args->get<std::string>()};
  if (call.name.empty() || call.name.size() > kMaxOperationNameBytes) {
    return fail(Error::New("unknown operation"));
  }
  // The operation table parses the arguments in turn.
  if (nestsDeeperThan(call.args)) return fail(Error::New("call arguments nest too deeply"));
  return call;
}

// Expects the order and spacing that callMessage writes, id first and then bridge; any other
// beginning gives nullopt.
std::optional<refusedCall> refusedCallOf(std::string_view message) {
  constexpr std::string_view idPrefix = R"({"id":)";
  if (!message.starts_with(idPrefix)) return std::nullopt;
  message.remove_prefix(idPrefix.size());
  std::uint64_t id = 0;
  std::size_t digits = 0;
  for (char c : message) {
    if (c < '0' || c > '9') break;
    // The largest id, 9007199254740991, has 16 digits, so stopping at the 17th refuses no valid
    // one and keeps the sum below from overflowing.
    if (++digits > 16) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  message.remove_prefix(digits);
  // The character after the digits must end the number, or 7.5 would be taken for call 7.
  if (digits == 0 || (!message.starts_with(',') && !message.starts_with('}')) || id == 0 ||
      id > kMaxCallID) {
    return std::nullopt;
  }
  refusedCall refused{id, ""};
  constexpr std::string_view bridgePrefix = R"(,"bridge":")";
  if (message.starts_with(bridgePrefix)) {
    message.remove_prefix(bridgePrefix.size());
    const std::string_view bridge = message.substr(0, message.find('"'));
    // Without a closing quote the view runs to the end of the message, and equal sizes reveal
    // that. The id is still returned, with an empty bridge, which replyMessage leaves out.
    if (bridge.size() < message.size() && isBridgeId(bridge)) refused.bridge = bridge;
  }
  return refused;
}

std::string callMessage(const pageCall& call) {
  json::Writer w;
  w.beginObject()
      .key("id").unsignedInteger(call.id)
      .key("bridge").string(call.bridge)
      .key("name").string(call.name)
      .key("args").string(call.args)
      .endObject();
  return w.take();
}

std::string replyMessage(std::uint64_t id, std::string_view bridge,
                         const Result<std::string>& result) {
  json::Writer w;
  w.beginObject().key("id").unsignedInteger(id);
  if (!bridge.empty()) w.key("bridge").string(bridge);
  w.key("ok").boolean(result.has_value());
  if (result) {
    // Inserted as it stands, so a successful result must already be JSON text; an error's message
    // is written as a string.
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
  // A length of 258 becomes the bytes 0, 0, 1, 2.
  for (int shift : {24, 16, 8, 0}) frame.push_back(static_cast<char>((size >> shift) & 0xff));
  frame.append(message);
  return frame;
}

// Input may end anywhere. If a frame of 4 + 5 bytes arrives as 6 and then 3, the first call finds
// 2 of 5 body bytes and returns no messages, and the second returns the whole one.
Result<std::vector<std::string>> frameReader::feed(std::string_view bytes) {
  if (broken_) return fail(Error::New("the message stream is broken"));
  buffer_.append(bytes);
  std::vector<std::string> messages;
  std::size_t at = 0;
  while (buffer_.size() - at >= 4) {
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(buffer_[at + i]);
    // Checked as soon as the length is known, so an oversized body is never waited for. With the
    // frame boundary lost, the failure is final: later calls fail too, and messages already cut
    // out in this call are not returned.
    if (size > kMaxFrameBytes) {
      broken_ = true;
      buffer_.clear();
      return fail(Error::New("a message of " + std::to_string(size) + " bytes is too large"));
    }
    if (buffer_.size() - at - 4 < size) break;
    messages.emplace_back(buffer_, at + 4, size);
    at += 4 + size;
  }
  // Erased once after the loop, keeping a partial frame for the next call; erasing after each
  // message would shift the remaining bytes every time.
  buffer_.erase(0, at);
  return messages;
}

}  // namespace ardvale::shell
