/*
 * Encodes messages with the writer of one side and decodes them with the parser of the other, so
 * that the companion and its window cannot drift apart in their format. parseCompanionMessage
 * reads what the companion sends and parseWindowMessage what the window sends; each gives a
 * variant whose held type tells the kind of message. The later tests feed in raw text to pin the
 * limits on size and nesting, and to check that incomplete or out-of-range fields are refused.
 */
#include "shell/common/window_messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ardvale::shell {
namespace {

TEST(WindowMessages, WhatTheCompanionWritesTheWindowReadsBack) {
  // Without a token argument the message still parses, and the reader sees an empty token instead
  // of an error.
  auto show = parseCompanionMessage(commandMessage(windowCommand::show));
  ASSERT_TRUE(show);
  EXPECT_EQ(std::get<commandRequest>(*show).command, windowCommand::show);
  EXPECT_EQ(std::get<commandRequest>(*show).token, "");
  auto withToken = parseCompanionMessage(commandMessage(windowCommand::show, "kwin-42_TIME7"));
  ASSERT_TRUE(withToken);
  EXPECT_EQ(std::get<commandRequest>(*withToken).token, "kwin-42_TIME7");
  auto quit = parseCompanionMessage(commandMessage(windowCommand::quit));
  ASSERT_TRUE(quit);
  EXPECT_EQ(std::get<commandRequest>(*quit).command, windowCommand::quit);

  for (const char* theme : {"system", "light", "dark"}) {
    auto chosen = parseCompanionMessage(themeMessage(theme));
    ASSERT_TRUE(chosen) << theme;
    EXPECT_EQ(std::get<themeChange>(*chosen).theme, theme);
  }

  auto save = parseCompanionMessage(saveRequestMessage({7, kTraceDialog}));
  ASSERT_TRUE(save) << save.error().message();
  const auto& request = std::get<saveRequest>(*save);
  EXPECT_EQ(request.id, 7u);
  EXPECT_EQ(request.dialog.title, kTraceDialog.title);
  EXPECT_EQ(request.dialog.defaultName, kTraceDialog.defaultName);
  EXPECT_EQ(request.dialog.filterName, kTraceDialog.filterName);
  EXPECT_EQ(request.dialog.filterPattern, kTraceDialog.filterPattern);

  // Page replies and events pass through whole; a reply is found by its id.
  const std::string reply = replyMessage(12, "b1b2b3b4b5b6", std::string(R"({"a":1})"));
  // The id is read out so that the reply can be matched to its call, while the text stays byte for
  // byte what was written.
  auto passedReply = parseCompanionMessage(reply);
  ASSERT_TRUE(passedReply);
  EXPECT_EQ(std::get<pageReply>(*passedReply).id, 12u);
  EXPECT_EQ(std::get<pageReply>(*passedReply).message, reply);
  const std::string event = eventMessage("companion:state", R"({"b":2})");
  auto passedEvent = parseCompanionMessage(event);
  ASSERT_TRUE(passedEvent);
  EXPECT_EQ(std::get<pageEvent>(*passedEvent).message, event);
}

TEST(WindowMessages, WhatTheWindowWritesTheCompanionReadsBack) {
  EXPECT_TRUE(std::holds_alternative<windowClosed>(*parseWindowMessage(windowClosedMessage())));
  auto ready = parseWindowMessage(windowReadyMessage(kWindowProtocol));
  ASSERT_TRUE(ready);
  EXPECT_EQ(std::get<windowReady>(*ready).protocol, kWindowProtocol);

  auto chosen = parseWindowMessage(saveAnswerMessage({3, std::string("/home/p/trace.jsonl")}));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(std::get<saveAnswer>(*chosen).id, 3u);
  EXPECT_EQ(*std::get<saveAnswer>(*chosen).path, "/home/p/trace.jsonl");

  // The path is a result of its own: a failed dialog still parses as a saveAnswer, and the
  // failure's text crosses over inside it.
  auto refused = parseWindowMessage(saveAnswerMessage({4, fail(Error::New("no dialog"))}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<saveAnswer>(*refused).path.error().message(), "no dialog");

  auto call = parseWindowMessage(callMessage({5, "b1b2b3b4b5b6", "Snapshot", "[]"}));
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<pageCall>(*call).bridge, "b1b2b3b4b5b6");
  EXPECT_EQ(std::get<pageCall>(*call).name, "Snapshot");
}

// The window passes on a page call it accepted, re-encoded: characters the
// writer escapes grow sixfold, and the call must still be read, not dropped
// unanswered as too large.
TEST(WindowMessages, AnAcceptedPageCallStillReadsOnceReEncoded) {
  // The text is 300 × 1024 = 307200 characters of '<'. At six bytes each they become 1843200 bytes
  // once escaped.
  const std::string args = "[\"" + std::string(300 * 1024, '<') + "\"]";
  // The arguments travel as a string that itself contains JSON, so they are dumped once more here:
  // their quotes arrive escaped, and the parser gives back the inner text unchanged.
  const std::string pageText = R"({"id":9,"bridge":"b1b2b3b4b5b6","name":"SaveConfig","args":)" +
                               nlohmann::json(args).dump() + "}";
  auto accepted = parseCall(pageText);
  ASSERT_TRUE(accepted) << accepted.error().message();
  const std::string passedOn = callMessage(*accepted);
  // Keeps the test meaningful: unless the re-encoded call exceeds the page's own limit, reading it
  // back would prove nothing about the larger allowance.
  ASSERT_GT(passedOn.size(), kMaxCallMessageBytes);
  auto read = parseWindowMessage(passedOn);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<pageCall>(*read).id, 9u);
  EXPECT_EQ(std::get<pageCall>(*read).args, args);
}

// A frame of nothing but '[' once took the companion over a gigabyte to
// refuse; nesting past the limit is refused before it is parsed, and a
// message is read as deep as its readers look.
TEST(WindowMessages, MessagesNestedTooDeeplyAreRefusedAndOrdinaryOnesRead) {
  // One level short of the limit, because the object that carries this value as a member takes the
  // remaining level. Wrapping it in one more pair of brackets therefore goes exactly one too deep.
  const std::string deepest =
      std::string(kMaxJsonDepth - 1, '[') + std::string(kMaxJsonDepth - 1, ']');
  const std::string call = callMessage({5, "b1b2b3b4b5b6", "Snapshot", "[]"});
  // Cuts off the closing brace so that each frame below can add a member of its own and close the
  // object again.
  const std::string withMember = call.substr(0, call.size() - 1) + R"(,"extra":)";
  struct frame {
    std::string text;
    std::string error;  // "" when it is read
  };
  // The first two frames are never closed, so they are not valid JSON either. That they get the
  // nesting error shows that depth is checked ahead of syntax.
  const frame frames[] = {
      {std::string(kMaxFrameBytes, '['), "message nests too deeply"},
      {std::string(kMaxFrameBytes / 2, '{'), "message nests too deeply"},
      {withMember + "[" + deepest + "]}", "message nests too deeply"},
      {withMember + deepest + "}", ""},
      {R"({"window":"closed","extra":)" + deepest + "}", ""},
  };
  for (const auto& f : frames) {
    // Frames can be kMaxFrameBytes long, so only the start of the text goes into a failure's
    // output.
    SCOPED_TRACE(f.text.substr(0, 80));
    auto message = parseWindowMessage(f.text);
    if (f.error.empty()) {
      EXPECT_TRUE(message) << message.error().message();
    } else {
      ASSERT_FALSE(message);
      EXPECT_EQ(message.error().message(), f.error);
    }
  }
  auto tooDeep = parseCompanionMessage(std::string(kMaxFrameBytes, '['));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().message(), "message nests too deeply");
  // An event's data is passed on whole, however deep the readers look.
  const std::string event = eventMessage("companion:state", R"({"a":[{"b":[1,2]}],"c":"d"})");
  auto passed = parseCompanionMessage(event);
  ASSERT_TRUE(passed);
  EXPECT_EQ(std::get<pageEvent>(*passed).message, event);
}

TEST(WindowMessages, UnknownOrMalformedMessagesAreRefused) {
  // Each text breaks one rule: unknown commands or themes, a member of the wrong type, missing
  // members, or a save id of 0, which is refused although its other members are complete.
  for (const char* text :
       {"", "[]", R"({"command":"explode"})", R"({"save":1,"title":"t"})",
        R"({"save":0,"title":"t","name":"n","filterName":"f","filterPattern":"p"})",
        R"({"ok":true})", R"({"other":1})", R"({"theme":"sepia"})", R"({"theme":1})",
        R"({"theme":""})"}) {
    EXPECT_FALSE(parseCompanionMessage(text)) << text;
  }
  // A protocol must be a number that is not negative, so both -1 and the string "1" fail. A call
  // needs its id, bridge, name and args together, and 0 is no valid id.
  for (const char* text :
       {"", "{}", R"({"window":"moved"})", R"({"window":"ready"})",
        R"({"window":"ready","protocol":-1})", R"({"window":"ready","protocol":"1"})",
        R"({"saved":2})", R"({"saved":-1,"path":"/x"})",
        R"({"id":0,"bridge":"b1b2b3b4b5b6","name":"Snapshot","args":"[]"})",
        R"({"id":1,"bridge":"b1b2b3b4b5b6","name":"Snapshot"})",
        R"({"id":1,"name":"Snapshot","args":"[]"})"}) {
    EXPECT_FALSE(parseWindowMessage(text)) << text;
  }
}

}  // namespace
}  // namespace ardvale::shell
