/*
 * Encodes one value of each kind to JSON and compares the exact text, then checks that values
 * without a JSON form give an error instead of partial output.
 */
#include "decoder/value_json.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ardvale::decoder {
namespace {

using photon::Value;

TEST(ValueJSON, EncodesEachKind) {
  // The keys are set as 2, 10, 1 and expected as 1, 10, 2: they sort as texts, not as numbers.
  photon::ParameterTable table;
  table.set(2, Value(std::int16_t{-7}));
  table.set(10, Value(std::string("x")));
  table.set(1, Value());
  photon::NamedRecord record{{"type", Value(std::uint8_t{10})},
                             {"data", Value(std::vector<std::uint8_t>{1, 2, 3})}};
  struct Case {
    Value in;
    const char* want;
  };
  // Byte vectors become base64, so 1, 2, 3 gives AQID, while other vectors become arrays. The
  // large negative integer lies beyond 2^53 and would lose its last digit if it went through a
  // double. 0.1f must print as a float; widened to a double it would show more digits.
  const Case cases[] = {
      {Value(), "null"},
      {Value(true), "true"},
      {Value(std::uint8_t{200}), "200"},
      {Value(std::int64_t{-9007199254740993}), "-9007199254740993"},
      {Value(0.1f), "0.1"},
      {Value(1e21), "1e+21"},
      {Value(std::string("a<b")), R"("a\u003cb")"},
      {Value(std::vector<std::uint8_t>{0xfb, 0xff}), R"("+/8=")"},
      {Value(std::vector<bool>{true, false}), "[true,false]"},
      {Value(std::vector<float>{1.5f}), "[1.5]"},
      {Value(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
      {Value(std::vector<Value>{Value(), Value(std::int32_t{3})}), "[null,3]"},
      {Value(record), R"({"data":"AQID","type":10})"},
      {Value(table), R"({"1":null,"10":"x","2":-7})"},
  };
  for (const auto& c : cases) {
    auto got = encodeValueJSON(c.in);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ValueJSON, RefusesDictionariesAndNonFiniteNumbers) {
  photon::Dictionary dict{{Value(std::uint8_t{1}), Value(std::uint8_t{2})}};
  // One bad element is enough to refuse the vector around it.
  const Value cases[] = {
      Value(dict),
      Value(std::vector<Value>{Value(std::int32_t{1}), Value(dict)}),
      Value(std::nanf("")),
      Value(std::vector<double>{1, INFINITY}),
  };
  for (const auto& v : cases) EXPECT_FALSE(encodeValueJSON(v));
  EXPECT_EQ(encodeValueJSON(Value(dict)).error().message(), "json: unsupported type: dictionary");
}

}  // namespace
}  // namespace ardvale::decoder
