#include "shell/page_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ardvale::shell {
namespace {

TEST(PageMessages, ACallIsReadWithItsIdNameAndArguments) {
  // This id is 2^53 - 1, the largest integer JavaScript counts as safe; the refusals below include
  // 2^53. The arguments are JSON inside a JSON string and come out unescaped by one level, not
  // parsed.
  auto call = parseCall(R"({"id": 9007199254740991, "name": "SaveConfig", "args": "[{\"a\":1}]"})");
  ASSERT_TRUE(call) << call.error().message();
  EXPECT_EQ(call->id, 9007199254740991u);
  EXPECT_EQ(call->name, "SaveConfig");
  EXPECT_EQ(call->args, R"([{"a":1}])");
}

TEST(PageMessages, AnythingButAWellFormedCallIsRefused) {
  struct refused {
    std::string message;
    std::string error;
  };
  const std::string longName(kMaxOperationNameBytes + 1, 'a');
  // Wrong types are not converted: 1.5 and "1" are no ids, and args must be a string even when it
  // would hold an array. The last message is over the limit because its args alone already fill
  // kMaxCallMessageBytes.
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
TEST(PageMessages, RepliesRejectionsAndEventsAreJsonThePageCanRead) {
  auto reply = nlohmann::json::parse(replyMessage(42, std::string(R"({"linked":true})")));
  // The result is JSON already and must be set in as a value, not quoted as a string.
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

}  // namespace
}  // namespace ardvale::shell
