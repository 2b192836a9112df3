#include "shell/common/page_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ardvale::shell {
namespace {

TEST(PageMessages, ACallIsReadWithItsIdNameAndArguments) {
  auto call = parseCall(R"({"id": 9007199254740991, "name": "SaveConfig", "args": "[{\"a\":1}]"})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->id, 9007199254740991u);
  EXPECT_EQ(call->name, "SaveConfig");
  EXPECT_EQ(call->args, R"([{"a":1}])");
}

TEST(PageMessages, AWrittenCallReadsBackTheSame) {
  const pageCall sent{42, "SaveConfig", R"([{"name":"\"quoted\" \u00e9"}])"};
  auto read = parseCall(callMessage(sent));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->id, sent.id);
  EXPECT_EQ(read->name, sent.name);
  EXPECT_EQ(read->args, sent.args);
}

TEST(PageMessages, AnythingButAWellFormedCallIsRefused) {
  struct refused {
    std::string message;
    std::string error;
  };
  const std::string longName(kMaxOperationNameBytes + 1, 'a');
  const refused cases[] = {
      {"", "bad call"},
      {"not json", "bad call"},
      {"[1, 2]", "bad call"},
      {R"("text")", "bad call"},
      {R"({"name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 0, "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": -3, "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 1.5, "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": "1", "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 9007199254740992, "name": "Snapshot", "args": "[]"})", "bad call id"},
      {R"({"id": 1, "name": 5, "args": "[]"})", "bad call"},
      {R"({"id": 1, "name": "Snapshot"})", "bad call"},
      {R"({"id": 1, "name": "Snapshot", "args": []})", "bad call"},
      {R"({"id": 1, "name": "", "args": "[]"})", "unknown operation"},
      {R"({"id": 1, "name": ")" + longName + R"(", "args": "[]"})", "unknown operation"},
      {R"({"id": 1, "name": "Snapshot", "args": ")" + std::string(kMaxCallMessageBytes, 'x') +
           R"("})",
       "call too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    auto call = parseCall(c.message);
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), c.error);
  }
}

// What the page reads back: the id it sent, and a result or the error's text
// kept whole, whatever characters it holds.
// A refused call still names its caller where the bridge wrote the id first,
// however large or broken the rest is; nothing else is taken for an id.
TEST(PageMessages, ARefusedCallsIdIsReadWhereTheBridgeWroteIt) {
  const std::string huge = R"({"id":41,"name":"Snapshot","args":")" +
                           std::string(kMaxCallMessageBytes, 'x') + R"("})";
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {R"({"id":7,"name":"","args":"[]"})", 7},
      {huge, 41},
      {R"({"id":9007199254740991})", 9007199254740991},
      {R"({"id":12,"name":)", 12},
      {R"({"id":9007199254740992,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":0,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":1.5,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":-3,"name":"x","args":"[]"})", std::nullopt},
      {R"({"id":"4","name":"x","args":"[]"})", std::nullopt},
      {R"({"name":"x","id":5,"args":"[]"})", std::nullopt},
      {R"({"id":123456789012345678901})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [message, id] : cases) {
    SCOPED_TRACE(message.substr(0, 60));
    EXPECT_EQ(refusedCallId(message), id);
  }
}

TEST(PageMessages, RepliesRejectionsAndEventsAreJsonThePageCanRead) {
  auto reply = nlohmann::json::parse(replyMessage(42, std::string(R"({"linked":true})")));
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"id":42,"ok":true,"result":{"linked":true}})"));

  auto none = nlohmann::json::parse(replyMessage(43, std::string("null")));
  EXPECT_TRUE(none["result"].is_null());

  const std::string text = "token refused: \"quoted\" </script>\n\u00e9";
  auto rejection = nlohmann::json::parse(replyMessage(44, fail(Error::New(text))));
  EXPECT_EQ(rejection["id"], 44);
  EXPECT_EQ(rejection["ok"], false);
  EXPECT_EQ(rejection["error"], text);

  auto event = nlohmann::json::parse(eventMessage("companion:state", R"({"seq": 3})"));
  EXPECT_EQ(event, nlohmann::json::parse(R"({"event":"companion:state","data":{"seq":3}})"));
}

TEST(PageMessages, FramesComeOutWholeHoweverTheStreamSplitsThem) {
  const std::vector<std::string> sent = {"{}", "", std::string(70000, 'x'),
                                         eventMessage("companion:state", R"({"a":"\u00e9"})")};
  std::string stream;
  for (const auto& message : sent) stream += frameMessage(message);
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()}) {
    frameReader reader;
    std::vector<std::string> received;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      auto messages = reader.feed(std::string_view(stream).substr(at, piece));
      ASSERT_TRUE(messages) << messages.error().message();
      received.insert(received.end(), messages->begin(), messages->end());
    }
    EXPECT_EQ(received, sent) << "read " << piece << " bytes at a time";
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(PageMessages, AnOversizedFrameBreaksTheStreamWithoutBeingBuffered) {
  frameReader reader;
  std::string header = frameMessage(std::string(10, 'a')) + std::string("\x01\x00\x00\x01", 4);
  auto first = reader.feed(header);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "a message of 16777217 bytes is too large");
  EXPECT_EQ(reader.pending(), 0u);
  auto later = reader.feed(frameMessage("{}"));
  EXPECT_FALSE(later) << "a broken stream reads nothing more";

  frameReader largest;
  auto whole = largest.feed(frameMessage(std::string(kMaxFrameBytes, 'b')));
  ASSERT_TRUE(whole) << whole.error().message();
  ASSERT_EQ(whole->size(), 1u);
  EXPECT_EQ(whole->front().size(), kMaxFrameBytes);
}

}  // namespace
}  // namespace ardvale::shell
