/*
 * Feeds hand-written bytes to the Photon value reader and checks both the decoded value and how
 * far the cursor moved. The position matters as much as the value, because whatever follows is
 * read from there. Damaged input does not raise an error: depending on the type it gives zero, an
 * empty or zero-filled value, null, or a text naming the unknown code. The last test turns to
 * cost, where a few bytes claim huge or very deep structures and the result must stay within a
 * value budget and a depth limit.
 */
#include "photon/deserializer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/wire.h"

namespace ardvale::photon {
namespace {

using testwire::Bytes;
using testwire::bytes;
using testwire::cat;

struct Read {
  Value value;
  std::size_t consumed;
};

// The type code is passed in separately, so the consumed count covers only the payload after it.
Read readValue(std::uint8_t code, const Bytes& data) {
  Cursor c(data);
  Value v = deserialize(c, code);
  return {std::move(v), c.reader.position()};
}

// Count 2, then key 5 with code 7 (text), length 3 and "abc", then key 0xfd = 253 with code 3
// (byte) and 0x4f = 79.
TEST(Deserializer, ParameterTableExample) {
  Bytes data = bytes({0x02, 0x05, 0x07, 0x03, 0x61, 0x62, 0x63, 0xfd, 0x03, 0x4f});
  Cursor c(data);
  ParameterTable t = readParameterTable(c);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(*t.find(5)->text(), "abc");
  EXPECT_EQ(*t.find(253)->get<std::uint8_t>(), 79);
}

TEST(Deserializer, TableCountLimitAndTruncation) {
  Bytes entry = bytes({1, 28});  // key 1 -> true
  // The count is a varint with the low seven bits first: 0x29 + (0x43 << 7) + (1 << 14) = 25,001,
  // one above the limit. The whole table is then given up, not cut to the limit.
  Bytes overData = cat({bytes({0xa9, 0xc3, 0x01}), entry});
  Cursor over(overData);
  EXPECT_TRUE(readParameterTable(over).empty());
  EXPECT_EQ(over.reader.position(), 3u);  // entries left unread

  // 0xa8 in place of 0xa9 makes the count 25,000, which is allowed although only two entries
  // follow.
  Bytes limitData = cat({bytes({0xa8, 0xc3, 0x01}), entry, bytes({2, 27})});
  Cursor limit(limitData);
  ParameterTable t = readParameterTable(limit);
  EXPECT_EQ(t.size(), 2u);  // reads until the input ends

  Bytes keyOnlyData = bytes({2, 1, 28, 9});
  Cursor keyOnly(keyOnlyData);  // second entry has a key but no type code
  EXPECT_EQ(readParameterTable(keyOnly).size(), 1u);

  Bytes dupData = bytes({2, 1, 3, 5, 1, 3, 6});
  Cursor dup(dupData);  // later entry with the same key wins
  EXPECT_EQ(*readParameterTable(dup).find(1)->get<std::uint8_t>(), 6);
}

// A 32-bit varint ends after five bytes even if the fifth still has its continuation bit set. One
// that is too long or cut short gives 0, not the bits gathered so far.
TEST(Deserializer, Varints) {
  Read stuck = readValue(9, bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x05}));
  EXPECT_EQ(*stuck.value.get<std::int32_t>(), 0);
  EXPECT_EQ(stuck.consumed, 5u);  // the byte after it stays unread

  // Four bytes give 28 bits and 0x0f the last four, which is the largest 32-bit value.
  Bytes maxData = bytes({0xff, 0xff, 0xff, 0xff, 0x0f});
  Cursor c(maxData);
  EXPECT_EQ(c.reader.varint32(), 4294967295u);
  Bytes cutData = bytes({0xff, 0xff});
  Cursor cut(cutData);
  EXPECT_EQ(cut.reader.varint32(), 0u);
}

TEST(Deserializer, Scalars) {
  struct Case {
    std::uint8_t code;
    Bytes data;
    Value want;
    std::size_t consumed;
  };
  // Codes 9 and 10 are zigzag varints, so 3 means -2 and 4 means 2. Codes 11 to 18 hold one or two
  // unsigned little-endian bytes, and the even ones are negated afterwards: 0xffff under code 14
  // is -65535, not -1. Codes 27 to 34 carry their value in the code itself and take no bytes. An
  // unknown code also takes none, so the cursor stays where it was.
  const Case cases[] = {
      {0, bytes({1}), Value(), 0},
      {8, bytes({1}), Value(), 0},
      {2, bytes({7}), Value(true), 1},
      {2, bytes({}), Value(false), 0},
      {3, bytes({0xfe}), Value(std::uint8_t{254}), 1},
      {4, bytes({0x34, 0x12}), Value(std::int16_t{0x1234}), 2},
      {4, bytes({0x34}), Value(std::int16_t{0}), 1},  // truncated: what is left is consumed
      {5, bytes({0x00, 0x00, 0xc0, 0x3f}), Value(1.5f), 4},
      {6, bytes({0, 0, 0, 0, 0, 0, 0xf8, 0x3f}), Value(1.5), 8},
      {9, bytes({3}), Value(std::int32_t{-2}), 1},
      {10, bytes({4}), Value(std::int64_t{2}), 1},
      {11, bytes({200}), Value(std::int32_t{200}), 1},
      {12, bytes({5}), Value(std::int32_t{-5}), 1},
      {13, bytes({0x00, 0x01}), Value(std::int32_t{256}), 2},
      {14, bytes({0xff, 0xff}), Value(std::int32_t{-65535}), 2},
      {15, bytes({9}), Value(std::int64_t{9}), 1},
      {16, bytes({9}), Value(std::int64_t{-9}), 1},
      {17, bytes({0x10, 0x27}), Value(std::int64_t{10000}), 2},
      {18, bytes({0x00, 0x01}), Value(std::int64_t{-256}), 2},
      {27, bytes({}), Value(false), 0},
      {28, bytes({}), Value(true), 0},
      {29, bytes({}), Value(std::int16_t{0}), 0},
      {30, bytes({}), Value(std::int32_t{0}), 0},
      {31, bytes({}), Value(std::int64_t{0}), 0},
      {32, bytes({}), Value(0.0f), 0},
      {33, bytes({}), Value(0.0), 0},
      {34, bytes({}), Value(std::uint8_t{0}), 0},
      {22, bytes({1, 2}), Value(std::string("ERROR - unknown type 0x16")), 0},
      {1, bytes({}), Value(std::string("ERROR - unknown type 0x01")), 0},
      {63, bytes({}), Value(std::string("ERROR - unknown type 0x3F")), 0},
  };
  for (const auto& c : cases) {
    Read r = readValue(c.code, c.data);
    // The kind is compared first because equal numbers of different widths are different values
    // here, such as 9 under code 11 or code 15. Null has nothing further to compare.
    EXPECT_EQ(r.value.kind(), c.want.kind()) << int(c.code);
    EXPECT_TRUE(r.value.isNull() || sameKey(r.value, c.want)) << int(c.code);
    EXPECT_EQ(r.consumed, c.consumed) << int(c.code);
  }
}

// A text that claims more than is left does not swallow the rest: the cursor stops after the
// length, and the next read starts at the first text byte.
TEST(Deserializer, Texts) {
  Read ok = readValue(7, cat({bytes({3}), testwire::text("abc")}));
  EXPECT_EQ(*ok.value.text(), "abc");
  // Declared 10, 4 left: empty, and only the length is consumed.
  Bytes shortText = bytes({10, 'a', 'b', 'c', 'd'});
  Cursor c(shortText);
  EXPECT_EQ(*deserialize(c, 7).text(), "");
  EXPECT_EQ(c.reader.position(), 1u);
  EXPECT_EQ(c.reader.u8(), 'a');
  // Bytes that are not UTF-8 are kept as sent.
  EXPECT_EQ(*readValue(7, bytes({2, 0xff, 0xfe})).value.text(), "\xff\xfe");
}

// An array's code is 0x40 plus its element's code, so 0x43 holds bytes (3) and 0x47 texts (7). The
// element code is not repeated in the data.
TEST(Deserializer, TypedArrays) {
  auto bytesOf = [](const Value& v) { return *v.get<std::vector<std::uint8_t>>(); };
  EXPECT_EQ(bytesOf(readValue(0x43, bytes({3, 1, 2, 3})).value), bytes({1, 2, 3}));
  // Unlike a text, a byte array that is cut short keeps its declared length and is filled up with
  // zeros.
  EXPECT_EQ(bytesOf(readValue(0x43, bytes({3, 1, 2})).value), bytes({1, 2, 0}));

  // Booleans are packed eight to a byte, lowest bit first: 0x05 sets elements 0 and 2, and 0x02 in
  // the second byte sets element 9.
  auto bools = *readValue(0x42, bytes({10, 0x05, 0x02})).value.get<std::vector<bool>>();
  EXPECT_EQ(bools, (std::vector<bool>{true, false, true, false, false, false, false, false, false,
                                      true}));
  EXPECT_EQ(*readValue(0x42, bytes({3})).value.get<std::vector<bool>>(),
            (std::vector<bool>{false, false, false}));

  EXPECT_EQ(*readValue(0x44, bytes({2, 1, 0, 0xff, 0xff})).value.get<std::vector<std::int16_t>>(),
            (std::vector<std::int16_t>{1, -1}));
  // These elements are zigzag varints like the single value of code 9: 0, 1, 2 become 0, -1, 1.
  EXPECT_EQ(*readValue(0x49, bytes({3, 0, 1, 2})).value.get<std::vector<std::int32_t>>(),
            (std::vector<std::int32_t>{0, -1, 1}));
  EXPECT_EQ(*readValue(0x4a, bytes({1, 5})).value.get<std::vector<std::int64_t>>(),
            (std::vector<std::int64_t>{-3}));
  EXPECT_EQ(*readValue(0x47, cat({bytes({2, 1}), testwire::text("x"), bytes({0})})).value.textArray(),
            (std::vector<std::string>{"x", ""}));
  // Elements of other codes carry no per-element type code.
  auto values = *readValue(0x5c, bytes({2})).value.get<std::vector<Value>>();  // 0x5c: code 28
  // Two elements came from the count byte alone. Such zero-byte elements are why input size cannot
  // bound the work, which the nesting test below relies on.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(*values[1].get<bool>(), true);
  // Over-large count reads as empty.
  EXPECT_TRUE(readValue(0x43, bytes({0xa9, 0xc3, 0x01, 1})).value.get<std::vector<std::uint8_t>>()->empty());
}

TEST(Deserializer, ValueAndNestedArrays) {
  // 23: each element has its own code; a missing code leaves the rest null.
  auto arr = *readValue(23, cat({bytes({3, 7, 1}), testwire::text("x")})).value.get<std::vector<Value>>();
  // The declared length of 3 is kept although the input ends after the first element.
  ASSERT_EQ(arr.size(), 3u);
  EXPECT_EQ(*arr[0].text(), "x");
  EXPECT_TRUE(arr[1].isNull());
  EXPECT_TRUE(arr[2].isNull());
  // 64: one element code for all elements; none left -> null.
  auto nested = *readValue(64, bytes({2, 0x43, 1, 7, 2, 8, 9})).value.get<std::vector<Value>>();
  // Count 2, then element code 0x43 once, then the arrays {7} and {8, 9}, each with its own
  // length.
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(*nested[1].get<std::vector<std::uint8_t>>(), bytes({8, 9}));
  EXPECT_TRUE(readValue(64, bytes({2})).value.isNull());
}

TEST(Deserializer, Dictionaries) {
  // Key code 0: each key carries its code; value code 7: values do not.
  Bytes data = bytes({0, 7, 2, 3, 1, 1, 'a', 7, 1, 'k', 1, 'b'});
  auto dict = *readValue(20, data).value.get<Dictionary>();
  // Key code 0, value code 7 and count 2 come first. The first key is then code 3 with value 1,
  // the second code 7 with the text "k"; the values "a" and "b" have only a length in front.
  ASSERT_EQ(dict.size(), 2u);
  EXPECT_EQ(*dict[0].first.get<std::uint8_t>(), 1);
  EXPECT_EQ(*dict[0].second.text(), "a");
  EXPECT_EQ(*dict[1].first.text(), "k");

  // A byte-array key is replaced by its marker text; equal keys replace.
  Bytes unhashable = bytes({0x43, 3, 2, 1, 9, 5, 0, 7});
  auto u = *readValue(21, unhashable).value.get<Dictionary>();
  // The keys are the byte arrays {9} and {}. Two entries remain, so their marker texts must
  // differ, or the second would replace the first.
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(*u[0].first.text(), "UNHASHABLE_0_[]byte");
  EXPECT_EQ(*u[0].second.get<std::uint8_t>(), 5);

  // Keys 1, 2, 1 with values 10, 20, 30: the repeated key overwrites the value but keeps its first
  // position, so entry 0 ends up with 30.
  Bytes dup = bytes({3, 3, 3, 1, 10, 2, 20, 1, 30});
  auto d = *readValue(20, dup).value.get<Dictionary>();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(*d[0].second.get<std::uint8_t>(), 30);
}

TEST(Deserializer, CustomObjects) {
  // In the short form the type is part of the code: 0x8a - 0x80 = 10. The length says 5 but three
  // bytes are left, and the data is those three.
  Read shortForm = readValue(0x8a, bytes({5, 1, 2, 3}));
  EXPECT_EQ(*shortForm.value.member("type")->get<std::uint8_t>(), 10);
  EXPECT_EQ(*shortForm.value.member("data")->get<std::vector<std::uint8_t>>(), bytes({1, 2, 3}));
  // The long form, with the type in a byte of its own, is stricter: the same shortage gives null
  // instead of shortened data.
  EXPECT_TRUE(readValue(19, bytes({10, 5, 1, 2, 3})).value.isNull());
  Read full = readValue(19, bytes({10, 2, 1, 2, 3}));
  EXPECT_EQ(*full.value.member("data")->get<std::vector<std::uint8_t>>(), bytes({1, 2}));
  // Type, length and two data bytes make 4; the trailing 3 is left for the next read.
  EXPECT_EQ(full.consumed, 4u);
}

TEST(Deserializer, NestedMessages) {
  // The return code needs two bytes and only one is left, so there is no message at all. With both
  // present, as below, a missing debug text and table read as empty.
  EXPECT_TRUE(readValue(25, bytes({7, 1})).value.isNull());
  Read r = readValue(25, bytes({7, 1, 0}));
  EXPECT_EQ(*r.value.member("operationCode")->get<std::uint8_t>(), 7);
  EXPECT_EQ(*r.value.member("returnCode")->get<std::int16_t>(), 1);
  EXPECT_EQ(*r.value.member("debugMessage")->text(), "");
  EXPECT_TRUE(r.value.member("parameters")->get<ParameterTable>()->empty());

  Read withDebug = readValue(25, cat({bytes({7, 0xff, 0xff}), testwire::vText("oops"),
                                      bytes({1, 4, 28})}));
  EXPECT_EQ(*withDebug.value.member("returnCode")->get<std::int16_t>(), -1);
  EXPECT_EQ(*withDebug.value.member("debugMessage")->text(), "oops");
  EXPECT_EQ(withDebug.value.member("parameters")->get<ParameterTable>()->size(), 1u);

  // Operation code 17, then a table with one entry: key 0, code 3, value 9. Requests have no
  // return code or debug text.
  Read req = readValue(24, bytes({17, 1, 0, 3, 9}));
  EXPECT_EQ(*req.value.member("operationCode")->get<std::uint8_t>(), 17);
  Read ev = readValue(26, bytes({5, 0}));
  EXPECT_EQ(*ev.value.member("code")->get<std::uint8_t>(), 5);
}

// Total number of values in a tree, arrays' elements included.
std::size_t countValues(const Value& v) {
  // The value itself counts as one, so an empty array is 1 and an array of two booleans is 3.
  // Packed arrays of numbers count as a single value.
  std::size_t n = 1;
  if (const auto* arr = v.get<std::vector<Value>>()) {
    for (const auto& e : *arr) n += countValues(e);
  } else if (const auto* s = v.textArray()) {
    n += s->size();
  } else if (const auto* dict = v.get<Dictionary>()) {
    for (const auto& [key, value] : *dict) n += countValues(key) + countValues(value);
  }
  return n;
}

TEST(Deserializer, HostileNestingStaysBounded) {
  // Nested arrays of zero-byte values: 25,000^3 values from a dozen bytes.
  Bytes bomb;
  // Each count of 25,000 is allowed on its own, so the limit on counts does not help here. Only a
  // budget shared by the whole tree keeps the product down.
  for (int level = 0; level < 3; ++level) bomb = cat({bomb, bytes({0xa8, 0xc3, 0x01, 64})});
  bomb = cat({bomb, bytes({0xa8, 0xc3, 0x01, 27})});
  Read r = readValue(64, bomb);
  EXPECT_LE(countValues(r.value), kValueBudget + 1);

  // 12,000 dictionaries of 25,000 entries that take no bytes, in 60 KB: the
  // first few spend the budget, and the rest must not go on reading entries
  // from nothing (that was 300 million entries, seconds of work).
  const Bytes dictionary = bytes({22, 22, 0xa8, 0xc3, 0x01});
  // The array's count: 0x60 + (0x5d << 7) = 12,000. Each dictionary has key and value code 22,
  // which is unknown and takes no bytes, so its five bytes claim 25,000 entries.
  Bytes dictionaries = bytes({0xe0, 0x5d});
  for (int i = 0; i < 12'000; ++i) {
    dictionaries.insert(dictionaries.end(), dictionary.begin(), dictionary.end());
  }
  Read d = readValue(64 + 20, dictionaries);
  EXPECT_LE(countValues(d.value), kValueBudget + 1);

  // Nesting far deeper than any real message: no stack exhaustion.
  Bytes deep;
  // Each pair is a count of 1 and element code 23, that is, an array whose only element is another
  // such array.
  for (int i = 0; i < 200'000; ++i) {
    deep.push_back(1);
    deep.push_back(23);
  }
  Cursor c(deep);
  Value v = deserialize(c, 23);
  int depth = 0;
  // Follows the first element down in a loop, until a null, an empty array or a value that is no
  // array ends the chain.
  for (const Value* p = &v; p && !p->isNull(); ++depth) {
    const auto* arr = p->get<std::vector<Value>>();
    p = arr && !arr->empty() ? &(*arr)[0] : nullptr;
  }
  EXPECT_LE(depth, kMaxDepth);
}

}  // namespace
}  // namespace ardvale::photon
