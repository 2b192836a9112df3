/*
 * Covers the text that passes between the page and the program, in both directions. A call is
 * parsed into an id, a bridge id, a name and arguments; one that fails to parse goes to
 * refusedCallOf, which saves enough of its start to address a rejection. Replies and events are
 * built as JSON text, and frames carry messages over a byte stream behind a four-byte length. Much
 * of the input sits exactly at a limit or one step past it, so a change to a bound or to the order
 * of the checks shows up here.
 */
#include "shell/common/page_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ardvale::shell {
namespace {

// 24 characters, well inside the 8 to 64 that a bridge id may have.
constexpr std::string_view kBridge = "3f9a0c1d2e4b5a6978f0e1d2";

// A call as the page's bridges write it, with `rest` after the bridge id.
std::string callText(std::uint64_t id, std::string_view rest) {
  // The object is left open: `rest` brings its own comma and closing brace, and leaving them out
  // gives a message cut short.
  return R"({"id":)" + std::to_string(id) + R"(,"bridge":")" + std::string(kBridge) + "\"" +
         std::string(rest);
}

TEST(PageMessages, ACallIsReadWithItsIdBridgeNameAndArguments) {
  // The id is 2^53 - 1, the largest accepted; one more is refused further down. The arguments
  // travel as JSON inside a JSON string, so reading the call takes off one layer of escapes and
  // leaves them as text.
  auto call =
      parseCall(callText(9007199254740991, R"(,"name":"SaveConfig","args":"[{\"a\":1}]"})"));
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->id, 9007199254740991u);
  EXPECT_EQ(call->bridge, kBridge);
  EXPECT_EQ(call->name, "SaveConfig");
  EXPECT_EQ(call->args, R"([{"a":1}])");
}

TEST(PageMessages, AWrittenCallReadsBackTheSame) {
  const pageCall sent{42, std::string(kBridge), "SaveConfig", R"([{"name":"\"quoted\" \u00e9"}])"};
  auto read = parseCall(callMessage(sent));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, sent.id);
  EXPECT_EQ(read->bridge, sent.bridge);
  EXPECT_EQ(read->name, sent.name);
  EXPECT_EQ(read->args, sent.args);
}

// Any 8 to 64 characters of the base64url alphabet, whatever the page's own
// bridges happen to write.
TEST(PageMessages, ABridgeIdIsAnyShortRunOfTheBase64urlAlphabet) {
  for (const std::string& bridge :
       {std::string("aZ09-_xy"), std::string(64, 'Q'), std::string("0123456789abcdefABCDEF")}) {
    auto call = parseCall(R"({"id":1,"bridge":")" + bridge + R"(","name":"Snapshot","args":"[]"})");
    ASSERT_TRUE(call) << bridge << ": " << call.error().message();
    EXPECT_EQ(call->bridge, bridge);
  }
}

TEST(PageMessages, AnythingButAWellFormedCallIsRefused) {
  // A message and the exact error text it must be refused with.
  struct refused {
    std::string message;
    std::string error;
  };
  // One byte past the longest operation name.
  const std::string longName(kMaxOperationNameBytes + 1, 'a');
  // The value goes in as raw JSON, so a case can pass null, a number or a string with its quotes.
  const auto withBridge = [](std::string_view bridge) {
    return R"({"id": 1, "bridge": )" + std::string(bridge) +
           R"(, "name": "Snapshot", "args": "[]"})";
  };
  // Each case is meant to break one rule, and the error shows which check caught it. The bridge
  // ids of 7 and 65 characters sit just outside the allowed lengths. For depth, "x" holds
  // kMaxJsonDepth brackets and the object around it adds the level too many. The brackets in
  // "args" are inside a string and don't count for the message, so the arguments need a count of
  // their own.
  const refused cases[] = {
      {"", "bad call"},
      {"not json", "bad call"},
      {"[1, 2]", "bad call"},
      {R"("text")", "bad call"},
      {R"({"bridge": "3f9a0c1d2e4b", "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 0, "bridge": "3f9a0c1d2e4b", "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": -3, "bridge": "3f9a0c1d2e4b", "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 1.5, "bridge": "3f9a0c1d2e4b", "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": "1", "bridge": "3f9a0c1d2e4b", "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 9007199254740992, "bridge": "3f9a0c1d2e4b", "name": "Snapshot", "args": "[]"})",
       "bad call id"},
      {R"({"id": 1, "name": "Snapshot", "args": "[]"})", "bad bridge id"},
      {withBridge("null"), "bad bridge id"},
      {withBridge("12345678"), "bad bridge id"},
      {withBridge(R"("")"), "bad bridge id"},
      {withBridge(R"("abcdefg")"), "bad bridge id"},
      {withBridge("\"" + std::string(65, 'a') + "\""), "bad bridge id"},
      {withBridge(R"("abcd+efgh/ijk=")"), "bad bridge id"},
      {withBridge(R"("abcd efgh")"), "bad bridge id"},
      {withBridge(R"("abcd\"efgh")"), "bad bridge id"},
      {withBridge(R"("abcdefgh\u00e9")"), "bad bridge id"},
      {withBridge(R"("abcdefgh\u0000")"), "bad bridge id"},
      {callText(1, R"(,"name": 5, "args": "[]"})"), "bad call"},
      {callText(1, R"(,"name": "Snapshot"})"), "bad call"},
      {callText(1, R"(,"name": "Snapshot", "args": []})"), "bad call"},
      {callText(1, R"(,"name": "", "args": "[]"})"), "unknown operation"},
      {callText(1, R"(,"name": ")" + longName + R"(", "args": "[]"})"), "unknown operation"},
      {callText(1, R"(,"name": "Snapshot", "args": ")" + std::string(kMaxCallMessageBytes, 'x') +
                       R"("})"),
       "call too large"},
      {callText(1, R"(,"name": "Snapshot", "args": "[]", "x": )" + std::string(kMaxJsonDepth, '[') +
                       std::string(kMaxJsonDepth, ']') + "}"),
       "call nests too deeply"},
      {callText(1, R"(,"name": "Snapshot", "args": ")" + std::string(kMaxJsonDepth + 1, '[') +
                       std::string(kMaxJsonDepth + 1, ']') + R"("})"),
       "call arguments nest too deeply"},
  };
  for (const auto& c : cases) {
    // Some messages are as long as the size limit, so a failure shows only the start.
    SCOPED_TRACE(c.message.substr(0, 80));
    auto call = parseCall(c.message);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), c.error);
  }
}

// Nesting is counted as a parser would meet it: brackets in strings, escaped
// quotes included, open nothing.
TEST(PageMessages, NestingIsCountedOutsideStringsOnly) {
  // Exactly as deep as allowed: one more bracket around it is too deep.
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  struct nesting {
    std::string json;
    bool tooDeep;
  };
  // The last three turn on where a string ends. In the first an escaped quote keeps it open, so
  // the four brackets after it don't count, but those past the real closing quote do. In the
  // second the backslash is itself escaped, so the quote closes the string and the brackets count.
  // In the third an escaped backslash and an escaped quote leave it open to the end, and nothing
  // inside counts. Brackets that are never closed count too.
  const nesting cases[] = {
      {deepest, false},
      {"[" + deepest + "]", true},
      {std::string(kMaxFrameBytes, '['), true},
      {"{\"a\":" + std::string(kMaxJsonDepth, '{') + "}", true},
      {"[\"" + std::string(1000, '[') + "\"]", false},
      {R"(["\"[[[[", )" + deepest + "]", true},
      {R"(["\\")" + deepest + "]", true},
      {R"(["\\\"[[)" + deepest + R"("])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 80));
    EXPECT_EQ(nestsDeeperThan(c.json), c.tooDeep);
  }
  // The page's deepest arguments, a configuration, are read whole.
  auto call = parseCall(callText(1, R"(,"name":"SaveConfig","args":"[{\"a\":[[1]]}]"})"));
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->args, R"([{"a":[[1]]}])");
}

// A refused call still names its caller where the bridge wrote the id first,
// however large or broken the rest is, with its bridge id where that follows
// whole and well formed; nothing else is taken for either.
TEST(PageMessages, ARefusedCallsIdAndBridgeAreReadWhereTheBridgeWroteThem) {
  const std::string bridge(kBridge);
  // Too large to be parsed as a call, yet both ids stand at its start and can still be read.
  const std::string huge = callText(
      41, R"(,"name":"Snapshot","args":")" + std::string(kMaxCallMessageBytes, 'x') + R"("})");
  // Three outcomes: both ids, the id with an empty bridge, or nothing. The bridge id counts only
  // directly after the id and with its closing quote, so a space after the comma or a name in
  // between leaves it empty. Without a valid id in first place nothing is returned, even if a good
  // bridge id follows. The 21-digit id would not fit in 64 bits.
  const std::pair<std::string, std::optional<refusedCall>> cases[] = {
      {callText(7, R"(,"name":"","args":"[]"})"), refusedCall{7, bridge}},
      {huge, refusedCall{41, bridge}},
      {callText(12, ""), refusedCall{12, bridge}},
      {R"({"id":9007199254740991})", refusedCall{9007199254740991, ""}},
      {R"({"id":12,"name":)", refusedCall{12, ""}},
      {R"({"id":12,"name":"x","bridge":")" + bridge + R"("})", refusedCall{12, ""}},
      {R"({"id":12, "bridge":")" + bridge + R"("})", refusedCall{12, ""}},
      {R"({"id":12,"bridge":")" + bridge, refusedCall{12, ""}},
      {R"({"id":12,"bridge":"abcdefg"})", refusedCall{12, ""}},
      {R"({"id":12,"bridge":"abcd\"efgh"})", refusedCall{12, ""}},
      {R"({"id":12,"bridge":"abcd.efgh"})", refusedCall{12, ""}},
      {R"({"id":12,"bridge":")" + std::string(65, 'a') + R"("})", refusedCall{12, ""}},
      {R"({"id":12,"bridge":5})", refusedCall{12, ""}},
      {R"({"id":9007199254740992,"bridge":")" + bridge + R"("})", std::nullopt},
      {R"({"id":0,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":1.5,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":-3,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":"4","name":"x","args":"[]"})", std::nullopt},
      {R"({"bridge":")" + bridge + R"(","id":5})", std::nullopt},
      {R"({"id":123456789012345678901})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [message, refused] : cases) {
    SCOPED_TRACE(message.substr(0, 60));
    const auto read = refusedCallOf(message);
    EXPECT_EQ(read.has_value(), refused.has_value());
    // The check above doesn't stop the test, so both sides are tested before they are read.
    if (read && refused) {
      EXPECT_EQ(read->id, refused->id);
      EXPECT_EQ(read->bridge, refused->bridge);
    }
  }
}

// What the page reads back: the id and bridge id it sent, and a result or the
// error's text kept whole, whatever characters it holds.
TEST(PageMessages, RepliesRejectionsAndEventsAreJsonThePageCanRead) {
  auto reply = nlohmann::json::parse(replyMessage(42, kBridge, std::string(R"({"linked":true})")));
  // Compared as parsed JSON, so the order of keys and the spacing are free to change.
  EXPECT_EQ(reply,
            nlohmann::json::parse(R"({"id":42,"bridge":"3f9a0c1d2e4b5a6978f0e1d2","ok":true,)"
                                  R"("result":{"linked":true}})"));

  auto none = nlohmann::json::parse(replyMessage(43, kBridge, std::string("null")));
  EXPECT_TRUE(none["result"].is_null());

  // Quotes, a line break and markup: text that would break the JSON if it were put in without
  // escapes.
  const std::string text = "token refused: \"quoted\" </script>\n\u00e9";
  auto rejection = nlohmann::json::parse(replyMessage(44, kBridge, fail(Error::New(text))));
  EXPECT_EQ(rejection["id"], 44);
  EXPECT_EQ(rejection["bridge"], kBridge);
  EXPECT_EQ(rejection["ok"], false);
  EXPECT_EQ(rejection["error"], text);

  // A refusal whose bridge id could not be read names none.
  auto unaddressed = nlohmann::json::parse(replyMessage(45, "", fail(Error::New("bad bridge id"))));
  // The whole object is compared, so the "bridge" key has to be absent, not merely empty.
  EXPECT_EQ(unaddressed, nlohmann::json::parse(R"({"id":45,"ok":false,"error":"bad bridge id"})"));

  auto event = nlohmann::json::parse(eventMessage("companion:state", R"({"seq": 3})"));
  // The event's data is a JSON value within the message, not a string holding JSON.
  EXPECT_EQ(event, nlohmann::json::parse(R"({"event":"companion:state","data":{"seq":3}})"));
}

TEST(PageMessages, FramesComeOutWholeHoweverTheStreamSplitsThem) {
  // An empty message still makes a frame, and 70000 bytes need more than two bytes of length.
  const std::vector<std::string> sent = {"{}", "", std::string(70000, 'x'),
                                         eventMessage("companion:state", R"({"a":"\u00e9"})")};
  std::string stream;
  for (const auto& message : sent) stream += frameMessage(message);
  // Pieces of 1 and 3 bytes split the four-byte length itself, 4096 splits the long message, and
  // the last size hands over all frames at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    frameReader reader;
    std::vector<std::string> received;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto messages = reader.feed(std::string_view(stream).substr(at, piece));
      ASSERT_TRUE(messages) << messages.error().message();
      received.insert(received.end(), messages->begin(), messages->end());
    }
    EXPECT_EQ(received, sent) << "read " << piece << " bytes at a time";
    // Nothing may be left over once the last frame has been handed out.
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(PageMessages, AnOversizedFrameBreaksTheStreamWithoutBeingBuffered) {
  frameReader reader;
  // A whole frame, then only the length of the next: 0x01000001, high byte first, is 16777217. The
  // explicit 4 is needed because the zero bytes would end a C string early.
  std::string header = frameMessage(std::string(10, 'a')) + std::string("\x01\x00\x00\x01", 4);
  auto first = reader.feed(header);
  // The feed fails as a whole, so the good frame ahead of the bad length is not handed out either.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "a message of 16777217 bytes is too large");
  EXPECT_EQ(reader.pending(), 0u);
  auto later = reader.feed(frameMessage("{}"));
  EXPECT_FALSE(later) << "a broken stream reads nothing more";

  frameReader largest;
  // A message of exactly the limit still passes, so the bound is inclusive.
  auto whole = largest.feed(frameMessage(std::string(kMaxFrameBytes, 'b')));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().size(), kMaxFrameBytes);
}

}  // namespace
}  // namespace ardvale::shell
