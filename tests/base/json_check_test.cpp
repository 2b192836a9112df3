#include "base/json_check.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace ardvale::json {
namespace {

// The check must agree with a full parser on every text: the queue and the
// upload embed what it passes as it stands.
TEST(JsonCheck, AgreesWithAFullParser) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {R"({"a":[1,-0,0.5,1e3,-2E-2,true,false,null,"x",{}],"b":{"c":[]}})", true},
      {" \t\r\n[ 1 , { \"k\" : \"v\" } ]\n", true},
      {"{ \" a b \" : [ \" x\\\" y \" , { } , [ ] ] }", true},
      {R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", true},
      {"1.7976931348623157e308", true},
      {"1e-400", true},  // too small for a double is zero, not an error
      {std::string(400, '[') + std::string(400, ']'), true},
      {"", false},
      {" ", false},
      {"{", false},
      {"[1,]", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {"[1 2]", false},
      {"{} {}", false},
      {"01", false},
      {"1.", false},
      {".5", false},
      {"1e", false},
      {"+1", false},
      {"-", false},
      {"1e400", false},  // beyond a double
      {"-" + std::string(309, '9'), false},
      {std::string(308, '9'), true},
      {"tru", false},
      {"nul", false},
      {"True", false},
      {R"("\x")", false},
      {R"("\u12")", false},
      {R"("\ud800")", false},  // unpaired surrogate escapes
      {R"("\udc00")", false},
      {R"("\ud800\u0041")", false},
      {"\"tab\there\"", false},
      {"\"bad\xFF\"", false},
      {"\"\xED\xA0\x80\"", false},
      {"\"open", false},
      {std::string("\"nul\0\"", 6), false},
      {std::string(400, '[') + std::string(399, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(isValid(c.text), c.valid);
    EXPECT_EQ(nlohmann::json::accept(c.text), c.valid);
    // Checked compaction takes what the check takes, and leaves the rest out.
    std::string out = "[";
    EXPECT_EQ(appendCompacted(out, c.text), c.valid);
    EXPECT_EQ(out, c.valid ? "[" + compact(c.text) : "[");
  }
}

// Strings are read many bytes at a time: every kind of byte that ends a run
// must be seen wherever it falls in a long string.
TEST(JsonCheck, StringBytesCountAtEveryPlace) {
  const std::string inserts[] = {"\"", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9",
                                 "\\x",  "\x01",   "\x7F",      "\xFF",         "\xC3",
                                 "\\",    " "};
  for (std::size_t at = 0; at <= 40; ++at) {
    for (const std::string& insert : inserts) {
      std::string text = "[\"" + std::string(40, 'a').insert(at, insert) + "\"]";
      SCOPED_TRACE(text);
      EXPECT_EQ(isValid(text), nlohmann::json::accept(text));
    }
  }
}

TEST(JsonCheck, ByteOrderMarkIsNotJson) {
  // A full parser skips it, but text embedded in a larger document must not
  // carry one.
  EXPECT_FALSE(isValid("\xEF\xBB\xBF{}"));
}

TEST(JsonCheck, SkipValueFindsTheEndOfOneValue) {
  EXPECT_EQ(skipValue(R"(  {"a":[1,2]}, 3)", 0), 13u);
  EXPECT_EQ(skipValue(R"([1, "x", null])", 1), 2u);
  EXPECT_EQ(skipValue(R"([1, "x", null])", 3), 7u);
  EXPECT_EQ(skipValue("[1, ", 0), std::nullopt);
}

}  // namespace
}  // namespace ardvale::json
