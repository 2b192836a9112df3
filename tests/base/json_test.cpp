/*
 * Compares the text that string quoting, number formatting and the Writer produce with
 * hand-written JSON, byte for byte. The quoting and number tests run a table through one free
 * function; the Writer tests chain calls on one object, then read str(), with error() telling
 * whether a value was refused. The last test covers the UTF-8 repair without quotes or escapes
 * around it.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ardvale::json {
namespace {

TEST(JsonQuote, EscapesAndReplacements) {
  struct Case {
    // A std::string and not a char pointer, because one case holds a zero byte: the length 5
    // passed with it keeps that byte and the x behind it.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"x<y>z&w", R"("x\u003cy\u003ez\u0026w")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", R"("line\u2028sep\u2029")"},
      {"em \xE2\x80\x94 dash", "\"em \xE2\x80\x94 dash\""},     // valid UTF-8 stays as is
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},               // four-byte sequence
      {"bad\xFFx", "\"bad\xEF\xBF\xBDx\""},                        // stray byte
      {"\xC3", "\"\xEF\xBF\xBD\""},                                 // truncated sequence
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                 // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}, // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // > U+10FFFF
  };
  // Invalid bytes are replaced one by one, not per broken sequence: ED A0 80 gives three U+FFFD
  // (EF BF BD), F4 90 80 80 gives four.
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(JsonNumbers, ShortestFormsAndExponentThresholds) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3005, "3005"},
      {-12.5, "-12.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},  // beyond 2^53 loses precision
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  // A refused value turns into "?", so it fails as a mismatch with the input shown. The form
  // switches at two points: 1e-6 is still written out but 9.99e-7 takes an exponent, and 1e20 is
  // written out but 1e21 is not.
  for (const auto& c : cases) EXPECT_EQ(formatDouble(c.in).value_or("?"), c.want) << c.in;
}

TEST(JsonNumbers, Float32ShortestForm) {
  struct Case {
    float in;
    const char* want;
  };
  const Case cases[] = {
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {16777217.0f, "16777216"},
      {1e-7f, "1e-7"},
      {1e-6f, "0.000001"},
      {1e21f, "1e+21"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  // The digits must be the shortest for a float: 0.1f widened to a double would print as
  // 0.10000000149011612. 16777217 lies past 2^24 and is already 16777216 as a float.
  for (const auto& c : cases) EXPECT_EQ(formatFloat32(c.in).value_or("?"), c.want) << c.in;
}

TEST(JsonNumbers, NonFiniteIsRefused) {
  EXPECT_FALSE(formatDouble(std::nan("")));
  EXPECT_FALSE(formatDouble(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(formatFloat32(-std::numeric_limits<float>::infinity()));
  Writer w;
  // The chain goes on after a refusal, and the first one is kept: the message names NaN although
  // -INFINITY follows.
  w.beginArray().number(1).number(std::nan("")).number(-INFINITY).endArray();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().message(), "json: unsupported value: NaN");
}

TEST(JsonWriter, CompactKeepsMemberOrderAndEmbedsRawCompacted) {
  Writer w;
  w.beginObject()
      .key("kind").string("market_batch")
      .key("b").integer(-3)
      .key("a").unsignedInteger(18446744073709551615ull)
      .key("raw").raw("{ \"x\" : [ 1, 2 ],\n \"s\": \"a b\\\" c\" }")
      .key("list").beginArray().boolean(true).null().beginObject().endObject().endArray()
      .endObject();
  EXPECT_FALSE(w.error());
  // Blanks in the raw text go, except inside its string, where the escaped quote must not be taken
  // for the end. The value of "a" is 2^64-1, too large for a signed integer.
  EXPECT_EQ(w.str(),
            R"({"kind":"market_batch","b":-3,"a":18446744073709551615,)"
            R"("raw":{"x":[1,2],"s":"a b\" c"},"list":[true,null,{}]})");
}

TEST(JsonWriter, TwoSpaceIndentedForm) {
  Writer w(2);
  w.beginObject()
      .key("base_url").string("https://ardvale.example")
      .key("empty").beginArray().endArray()
      .key("nested").beginObject().key("n").number(1.5).endObject()
      .key("list").beginArray().integer(1).integer(2).endArray()
      .endObject();
  // The constructor's 2 is the number of spaces per level. An empty array stays on one line.
  EXPECT_EQ(w.str(),
            "{\n"
            "  \"base_url\": \"https://ardvale.example\",\n"
            "  \"empty\": [],\n"
            "  \"nested\": {\n"
            "    \"n\": 1.5\n"
            "  },\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
}

TEST(JsonUtf8, ValidTextIsUnchangedAndInvalidBytesAreReplaced) {
  EXPECT_EQ(toValidUtf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(toValidUtf8("a\x80z"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace ardvale::json
