#include "decoder/market_order.h"

#include <gtest/gtest.h>

#include "decoder/order_scanner.h"
#include "decoder/order_tree.h"

namespace ardvale::decoder {
namespace {

using namespace std::string_literals;

// Orders where a hand-written reader easily parts from the JSON parser: equal
// keys (also spelt with escapes), a byte order mark, a NUL after the order,
// numbers at the edges of a double. The scanner's result, the tree's and the
// expected text must all be the same.
TEST(MarketOrder, ScannerRewritesAsTheTreeDoes) {
  struct Case {
    std::string order;
    const char* location;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":{"z":3}})", "", R"({"a":{"z":3},"b":2})"},
      {R"({"Locati\u006fnId":"x","LocationId":" "})", "3005", R"({"LocationId":3005})"},
      {R"({"LocationId":" ","Locati\u006fnId":"x"})", "3005", R"({"LocationId":"x"})"},
      {R"({"LocationId":"\t\n","z":1,"A":2})", "-0", R"({"A":2,"LocationId":-0,"z":1})"},
      {R"({"LocationId":false})", "+12", R"({"LocationId":12})"},
      {R"({"Z":1})", "a<b", R"({"LocationId":"a\u003cb","Z":1})"},
      {"\xEF\xBB\xBF {\"a\":1}\r\n", "", R"({"a":1})"},
      {"{\"a\":1} \0{junk"s, "", R"({"a":1})"},
      {R"({"x":1e-400,"y":4.9e-324,"z":-1.5E-7})", "", R"({"x":0,"y":5e-324,"z":-1.5e-7})"},
      {R"({"i":9007199254740993,"u":18446744073709551616,"p":123456789012345})", "",
       R"({"i":9007199254740992,"p":123456789012345,"u":18446744073709552000})"},
      {R"({"<&>":"\u2028","\u00e9":"é","e":"\ud800\udc00"})", "",
       "{\"\\u003c\\u0026\\u003e\":\"\\u2028\",\"e\":\"\xF0\x90\x80\x80\",\"\xC3\xA9\":"
       "\"\xC3\xA9\"}"},
  };
  OrderScanner scanner;
  for (const auto& c : cases) {
    std::string scanned;
    ASSERT_TRUE(scanner.rewrite(c.order, locationValue(c.location), scanned)) << c.order;
    EXPECT_EQ(scanned, c.want) << c.order;
    auto tree = rewriteOrderThroughTree(c.order, c.location);
    ASSERT_TRUE(tree) << c.order << ": " << tree.error().message();
    EXPECT_EQ(*tree, c.want) << c.order;
    EXPECT_EQ(rewriteMarketOrder(c.order, c.location).value_or(""), c.want) << c.order;
  }
}

// One scanner in a row of orders: an object with the keys of the one sorted
// before it takes that one's order, so keys that differ only in their order,
// their repeats or their spelling, and nested objects between, must not.
TEST(MarketOrder, EachObjectSortedByItsOwnKeys) {
  const std::string orders[] = {
      R"({"b":1,"a":2,"c":3})",
      R"({"b":4,"a":5,"c":6})",
      R"({"a":1,"b":2,"c":3})",
      R"({"b":1,"a":2,"c":3,"a":4})",
      R"({"b":1,"a":2,"a":3,"c":4})",
      R"({"\u0062":1,"a":2,"c":3})",
      R"({"ab":1,"c":2})",
      R"({"a":1,"bc":2})",
      R"({"b":{"b":1,"a":2},"a":[{"b":3,"a":4},{"b":5,"a":6,"b":7}]})",
      R"({"LocationId":" ","b":1})",
      R"({"LocationId":"x","b":1})",
      R"({"LocationId":" ","b":1})",
      R"({})",
      R"({"a":{}})",
  };
  OrderScanner scanner;
  for (const auto& order : orders) {
    std::string scanned;
    ASSERT_TRUE(scanner.rewrite(order, locationValue("3005"), scanned)) << order;
    auto tree = rewriteOrderThroughTree(order, "3005");
    ASSERT_TRUE(tree) << order;
    EXPECT_EQ(scanned, *tree) << order;
  }
}

// An order whose members' leads (the blanks, comma, key and colon before
// each value) are written as the last order's is laid out by that order's
// shape, and a nested object by the last one's at its depth. Each second
// order here, and each nested object after the first at its depth, shares
// those leads only in part, with other blanks, with keys that begin alike or
// spelt otherwise, with another kind of location, or is refused: it must
// still come out as the tree writes it.
TEST(MarketOrder, OrderAfterOneWithTheSameLeads) {
  struct Pair {
    std::string first, second;
  };
  const Pair pairs[] = {
      {R"({"b":1,"a":2})", R"({"b":"<x>","a":1.50})"},
      {R"({"b":1,"a":2})", R"({"b":1,"c":2})"},
      {R"({"b":1,"a":2})", R"({"b":1})"},
      {R"({"b":1,"a":2})", R"({"b":1,"a":2,"b":0})"},
      {R"({"Id":1,"I":2})", R"({"I":1,"Id":2})"},
      {R"({"Id":1})", R"({"I":1})"},
      {R"({"I":1})", R"({"Id":1})"},
      {R"({"a" : 1 , "b": 2})", R"({"a" : 1 ,"b": 2})"},
      {R"({"a":1,"b":2})", "{ \"a\":\t1,\"b\" :2 }"},
      {R"({"a": 1})", R"({"a":1})"},
      {R"({"a":1})", R"({"a": 1})"},
      {R"({"\u0062":1,"a":2})", R"({"b":1,"a":2})"},
      {R"({"LocationId":" ","b":1})", R"({"LocationId":"x","b":1})"},
      {R"({"LocationId":"x","b":1})", R"({"LocationId":7,"b":1})"},
      {R"({"LocationId":7,"b":1})", R"({"LocationId":" \t","b":1})"},
      {R"({"LocationId":1,"LocationId":" "})", R"({"LocationId":" ","LocationId":2})"},
      {R"({"a":{"b":1,"a":2},"c":[1]})", R"({"a":{"a":"\u00e9"},"c":{"z":1,"y":[2,{}]}})"},
      {R"({"a":[{"b":1,"a":2},{"a":1,"b":2},{"b":1,"a":2,"c":3},{"b":1},{"b" :1,"a":2}]})",
       R"({"a":[{"b":1,"ab":2},{"b":{"b":1,"a":2},"a":{"a":1,"b":2}},{"b":1,"a":{}}]})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":tru})"},
      {R"({"a":1,"b":2})", R"({"a":1,"b":2)"},
      {R"({"a":1,"b":2})", R"({"a":1,"b")"},
  };
  for (const char* location : {"", "3005"}) {
    for (const auto& [first, second] : pairs) {
      OrderScanner scanner;
      for (const std::string& order : {first, second}) {
        auto tree = rewriteOrderThroughTree(order, location);
        std::string scanned;
        ASSERT_EQ(scanner.rewrite(order, locationValue(location), scanned), tree.has_value())
            << first << " then " << order;
        if (tree) {
          EXPECT_EQ(scanned, *tree) << first << " then " << order;
        }
      }
    }
  }
}

// Texts are read sixteen bytes at a time, and byte by byte near the end of
// the order: an escape, a byte that the writer escapes, a byte beyond ASCII
// or a refused control character must read alike at every place of a block.
TEST(MarketOrder, TextsReadAlikeAtEveryPlaceOfABlock) {
  const std::string pieces[] = {"<",    "&",    ">",        "\\n",  "\\u2028",
                                "\\\"", "\\\\", "\xC3\xA9", "\xFF", "\xE2\x80\xA8",
                                "\x7F", "\t",   "\x1F"};
  OrderScanner scanner;
  for (const auto& piece : pieces) {
    for (std::size_t before = 0; before < 34; ++before) {
      std::string filler(before, 'x');
      std::string order = "{\"" + filler + piece + "\":\"" + filler + piece + "y\"}";
      auto tree = rewriteOrderThroughTree(order, "");
      std::string scanned;
      ASSERT_EQ(scanner.rewrite(order, "", scanned), tree.has_value()) << order;
      if (tree) {
        EXPECT_EQ(scanned, *tree) << order;
      }
    }
  }
}

// What the scanner refuses, the tree refuses too, and the error is the
// parser's own account of it.
TEST(MarketOrder, RefusalsCarryTheParsersReason) {
  const std::string refused[] = {"",
                                 "   ",
                                 R"({"a":1} x)",
                                 R"({"a":01})",
                                 "{\"a\":\"\t\"}",
                                 R"({"a":1e400})",
                                 R"({"a":"\x"})",
                                 "\xEF\xBB{}",
                                 R"({"a":[1,]})",
                                 R"({"a" 1})",
                                 R"([{}])",
                                 "null",
                                 R"({"a":tru})",
                                 R"({"a":"\ud800\u12"})",
                                 "{\"a\":\x80}"};
  OrderScanner scanner;
  for (const auto& order : refused) {
    std::string scanned;
    EXPECT_FALSE(scanner.rewrite(order, "3005", scanned)) << order;
    auto tree = rewriteOrderThroughTree(order, "3005");
    ASSERT_FALSE(tree) << order;
    auto got = rewriteMarketOrder(order, "3005");
    ASSERT_FALSE(got) << order;
    EXPECT_EQ(got.error().message(), tree.error().message());
    EXPECT_FALSE(got.error().message().empty());
  }
  EXPECT_EQ(rewriteMarketOrder(R"({"a":1} x)", "").error().message(),
            "parse error at line 1, column 9: syntax error while parsing value - invalid literal");
}

}  // namespace
}  // namespace ardvale::decoder
