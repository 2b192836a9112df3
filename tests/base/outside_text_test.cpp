/*
 * Checks how text from elsewhere is made fit to show: boundedText shortens it to a byte limit, and
 * jsonErrorText turns a parser's exception into a place and a reason. Both run from tables, the
 * second through parseError, which provokes a real exception by parsing the input.
 */
#include "base/outside_text.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace ardvale {
namespace {

TEST(BoundedText, CutsBetweenCharactersWithinTheLimit) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string bounded;
  };
  const Case cases[] = {
      {"short", 10, "short"},
      {"exactly10!", 10, "exactly10!"},
      {"eleven char", 10, "eleven \u2026"},
      // "é" is two bytes: a cut inside one moves back before it.
      {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 10, "\u00e9\u00e9\u00e9\u2026"},
      {"a\u00e9\u00e9\u00e9\u00e9\u00e9", 10, "a\u00e9\u00e9\u00e9\u2026"},
      // A four-byte character wider than the room left.
      {"\U0001F600\U0001F600", 6, "\u2026"},
      {"abcdef", 2, "ab"},
  };
  // The ellipsis takes three bytes of the limit. With limit 10, seven remain: "eleven " fits them,
  // while six two-byte characters are cut back to three, since byte seven falls inside the fourth.
  // With limit 2 there is no room for an ellipsis, so the text is just cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out = boundedText(c.text, c.limit);
    EXPECT_EQ(out, c.bounded);
    EXPECT_LE(out.size(), c.limit);
    // The repair leaves valid UTF-8 as it is, so equality shows that no character was split.
    EXPECT_EQ(json::toValidUtf8(out), out);
  }
  EXPECT_EQ(boundedText(std::string(70000, 'x')).size(), kOutsideTextLimit);
}

std::string parseError(const std::string& input) {
  try {
    auto value = nlohmann::json::parse(input);
    // The prefix matches no expected text, so an input that parses after all fails its case.
    return "parsed " + value.dump();
  } catch (const std::exception& e) {
    return jsonErrorText(e, input);
  }
}

TEST(JsonErrorText, PlaceAndReasonWithoutTheInput) {
  struct Case {
    std::string input;
    std::string text;
  };
  // Placed where parsing fails, since the parser's own message quotes what it read last. In the
  // first case 10 characters precede these 19, so the end of input is column 30.
  const std::string secret = "av_0123456789abcdef";
  const Case cases[] = {
      {"{\"token\":\"" + secret,
       "parse error at line 1, column 30: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\n  \"a\": 1,\n  \"b\": tru" + secret + "\n}",
       "parse error at line 3, column 11: syntax error while parsing value - invalid literal"},
      // Columns count characters, not bytes.
      {"[\"\u00e9\u00e9\", x]",
       "parse error at line 1, column 8: syntax error while parsing value - invalid literal"},
      {"{\"a\" 1}",
       "parse error at line 1, column 6: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"[1e999" + secret + "]", "number overflow parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string text = parseError(c.input);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.find("av_"), std::string::npos);
  }
  // A long string cut off: nothing of it, and a short text.
  std::string longCut = "{\"pad\":\"" + std::string(70000, 'p');
  EXPECT_EQ(parseError(longCut),
            "parse error at line 1, column 70009: syntax error while parsing value - invalid "
            "string: missing closing quote");
}

}  // namespace
}  // namespace ardvale
