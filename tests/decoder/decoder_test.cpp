/*
 * Feeds hand-built wire messages through a real decoder and checks three outcomes: the events its
 * handler received, the ok and err that Feed returned, and the running counters. Messages are put
 * together with the testwire helpers, wrapped as reliable commands in one datagram and decoded in
 * a single call. Location, region and counters live in the decoder and outlast a datagram, so the
 * order of calls within a test matters: a location has to be fed before the market response it
 * completes. Tests that need a clean state make a new Harness.
 */
#include "decoder/decoder.h"

#include <gtest/gtest.h>

#include "decoder/market_order.h"
#include "support/wire.h"

namespace ardvale::decoder {
namespace {

using namespace testwire;

// The decoder is declared last because its handler reads the two members above it, and members are
// constructed in declaration order. The handler captures this, so a copied or moved Harness would
// still report to the old object.
struct Harness {
  std::vector<Event> events;
  Error handlerError;
  Decoder decoder{[this](const Event& e) {
    // A refused event is returned before it is recorded, so events holds just what the handler
    // accepted.
    if (handlerError) return handlerError;
    events.push_back(e);
    return Error();
  }};

  // Each message becomes its own reliable command, yet all share one datagram, so a single result
  // covers them: err may come from one message while others were decoded.
  Decoder::FeedResult feed(std::initializer_list<Bytes> messages) {
    std::vector<Bytes> commands;
    for (const auto& m : messages) commands.push_back(reliable(m));
    return decoder.Feed(datagramOf(commands));
  }
  // The orders travel as a text array in parameter 0. The code can be changed to show that the
  // array, not the number 81, makes a market list.
  Decoder::FeedResult market(std::initializer_list<std::string_view> orders, std::uint8_t code = 81) {
    return feed({response(code, 0, table({{0, vTextArray(orders)}}))});
  }
  // The result is dropped, so a test that depends on the location should check location()
  // afterwards.
  void locate(std::string_view text) { feed({request(17, table({{0, vText(text)}}))}); }
};

TEST(Decoder, MarketResponseBecomesOneBatch) {
  Harness h;
  auto r = h.market({R"({"Id":1,"UnitPriceSilver":500})", R"({"Id":2})"});
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.err);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].Kind, EventKind::MarketBatch);
  // Orders are kept as JSON texts, and toJSON below puts them in as objects rather than as quoted
  // strings.
  EXPECT_EQ(h.events[0].MarketOrders,
            (std::vector<std::string>{R"({"Id":1,"UnitPriceSilver":500})", R"({"Id":2})"}));
  // One message with two orders counts as one batch and two orders.
  EXPECT_EQ(h.decoder.stats().MarketBatches, 1u);
  EXPECT_EQ(h.decoder.stats().MarketOrders, 2u);
  EXPECT_EQ(h.events[0].toJSON(),
            R"({"kind":"market_batch","market_orders":[{"Id":1,"UnitPriceSilver":500},{"Id":2}]})");

  // Any code with a text array is a market list; 81 without one is neither
  // a batch nor unknown; an empty list does nothing.
  h.market({R"({"Id":3})"}, 200);
  h.feed({response(81, 0, table({{1, vByte(1)}}))});
  h.market({});
  // One event from before plus the list under code 200 makes two; the other two messages add none.
  EXPECT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.decoder.stats().UnknownOperations, 0u);
  h.feed({response(99, 0, table({}))});
  EXPECT_EQ(h.decoder.stats().UnknownOperations, 1u);
}

TEST(Decoder, LocationRuleForOrders) {
  // An empty location means that no location is fed at all.
  struct Case {
    const char* location;
    const char* order;
    const char* want;
  };
  // A LocationId that is missing, null or blank takes the tracked location, while a number or a
  // non-blank text already there wins. The location 3005 is written as a number and BLACKBANK-2311
  // as a text. The rows without a location show the rewriting alone: keys sorted, 2.50 shortened
  // to 2.5, the less-than sign escaped, and the stray byte FF replaced by U+FFFD.
  const Case cases[] = {
      {"3005", R"({"LocationId":"  ","Id":1})", R"({"Id":1,"LocationId":3005})"},
      {"BLACKBANK-2311", R"({"LocationId":"  "})", R"({"LocationId":"BLACKBANK-2311"})"},
      {"3005", R"({"LocationId":1002})", R"({"LocationId":1002})"},
      {"3005", R"({"LocationId":"0301-HellDen"})", R"({"LocationId":"0301-HellDen"})"},
      {"3005", R"({"LocationId":null})", R"({"LocationId":3005})"},
      {"3005", R"({})", R"({"LocationId":3005})"},
      {"", R"({ "Amount" : 2.50, "Id" : 7 })", R"({"Amount":2.5,"Id":7})"},
      {"", R"({"b":1,"a":"x<y"})", R"({"a":"x\u003cy","b":1})"},
      {"", R"({"big":12345678901234567890123,"n":1e-7,"e":1E2})",
       R"({"big":1.2345678901234568e+22,"e":100,"n":1e-7})"},
      {"", "{\"Name\":\"caf\xff\"}", "{\"Name\":\"caf\xEF\xBF\xBD\"}"},
      {"", R"({"nested":{"z":[true,null],"a":{}}})", R"({"nested":{"a":{},"z":[true,null]}})"},
  };
  for (const auto& c : cases) {
    // A new decoder for each row, since a location kept from an earlier row would be filled into
    // the orders that expect none.
    Harness h;
    if (*c.location) h.locate(c.location);
    ASSERT_EQ(h.decoder.location(), c.location);
    auto r = h.market({c.order});
    EXPECT_FALSE(r.err) << c.order << ": " << r.err.message();
    ASSERT_EQ(h.events.size(), 1u) << c.order;
    EXPECT_EQ(h.events[0].MarketOrders[0], c.want);
  }
}

TEST(Decoder, OrdersTheParserFindsUnusual) {
  struct Case {
    const char* order;
    const char* want;
  };
  const Case cases[] = {
      // Unpaired surrogate escapes are valid JSON; they are written as U+FFFD.
      {R"({"s":"\ud83d"})", "{\"s\":\"\xEF\xBF\xBD\"}"},
      {R"({"s":"x\udc00y"})", "{\"s\":\"x\xEF\xBF\xBDy\"}"},
      {R"({"s":"\ud83d\u0041","\udbff":1})",
       "{\"s\":\"\xEF\xBF\xBD"
       "A\",\"\xEF\xBF\xBD\":1}"},
      {R"({"s":"\ud83d\ude00"})", "{\"s\":\"\xF0\x9F\x98\x80\"}"},
      {R"({"s":"\\ud83d"})", R"({"s":"\\ud83d"})"},
      // Every number is a double, and the double minus zero prints as -0.
      {R"({"a":-0,"b":-0.0,"c":0,"d":-0e5,"e":[-0]})", R"({"a":-0,"b":-0,"c":0,"d":-0,"e":[-0]})"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.market({c.order});
    EXPECT_FALSE(r.err) << c.order << ": " << r.err.message();
    ASSERT_EQ(h.events.size(), 1u) << c.order;
    EXPECT_EQ(h.events[0].MarketOrders[0], c.want);
  }
}

TEST(Decoder, OrderNestingLimit) {
  // For levels = 3 this gives {"a":[[]]}: one object and two arrays. The count must be at least 1,
  // as levels - 1 becomes a string length.
  auto nestedOrder = [](int levels) {  // the order object and levels - 1 arrays inside it
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  Harness h;
  // The limit is inclusive: exactly kMaxOrderDepth levels pass and one more is refused.
  EXPECT_FALSE(h.market({nestedOrder(kMaxOrderDepth)}).err);
  ASSERT_EQ(h.events.size(), 1u);
  auto r = h.market({nestedOrder(kMaxOrderDepth + 1)});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "market order 0: order nested too deeply");
  // Brackets inside texts are not nesting.
  EXPECT_FALSE(h.market({"{\"a\":\"" + std::string(1'000, '[') + "\"}"}).err);
}

// The largest order a message can carry, made of sibling objects. Work that
// grows with the square of the siblings takes most of an hour here (the test's
// time-out stops it); linear work takes well under a second.
TEST(Decoder, LargestSiblingOrderIsRewrittenInLinearWork) {
  // Each sibling after the first costs three bytes, so the finished order is 3 * objects + 7 bytes
  // long. Taking four objects off the quotient keeps it at least five bytes under
  // kMaxMessageLength, and within the reserve below.
  std::size_t objects = photon::kMaxMessageLength / 3 - 4;
  std::string order = "{\"a\":[{}";
  order.reserve(objects * 3 + 8);
  for (std::size_t i = 1; i < objects; ++i) order += ",{}";
  order += "]}";
  auto rewritten = rewriteMarketOrder(order, "3005");
  ASSERT_TRUE(rewritten) << rewritten.error().message();
  // The inserted member goes first, because a capital L sorts before a small a. Its comma then
  // follows it instead of leading it, which leaves the added length the same.
  EXPECT_EQ(rewritten->size(), order.size() + std::string(",\"LocationId\":3005").size());
  EXPECT_TRUE(rewritten->starts_with("{\"LocationId\":3005,\"a\":[{},{}"));
}

TEST(Decoder, BadOrderAbandonsTheBatch) {
  struct Case {
    const char* second;
    const char* wantPrefix;
  };
  // The faulty order is second in its list, hence index 1 in each prefix. The rows that end after
  // the colon leave the parser's wording open. 1e400 is well-formed JSON but too large for a
  // double.
  const Case cases[] = {
      {"{not json", "market order 1: "},
      {"[1,2]", "market order 1: order is not a JSON object"},
      {"null", "market order 1: order is not a JSON object"},
      {R"({"x":1e400})", "market order 1: "},
  };
  for (const auto& c : cases) {
    Harness h;
    // The order before the faulty one is good and must still not be delivered. The second message
    // is faulty too; its error would name order 0, so the expected prefix also shows that the
    // first error is the one reported.
    auto r = h.feed({response(81, 0, table({{0, vTextArray({R"({"a":1})", c.second})}})),
                     response(81, 0, table({{0, vTextArray({"also bad"})}}))});
    // The datagram itself was readable, so ok stays true and the fault shows in err alone.
    EXPECT_TRUE(r.ok);
    ASSERT_TRUE(r.err) << c.second;
    EXPECT_TRUE(r.err.message().starts_with(c.wantPrefix)) << r.err.message();
    EXPECT_TRUE(h.events.empty());
    EXPECT_EQ(h.decoder.stats().MarketBatches, 0u);
  }
  // Deep nesting is refused, not recursed into.
  Harness deep;
  std::string nested = "{\"a\":" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  auto r = deep.market({nested});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "market order 0: order nested too deeply");
}

TEST(Decoder, LocationTracking) {
  // One decoder runs through all the steps, so each check starts from the location left by the
  // step before.
  Harness h;
  h.locate(".3005,");
  EXPECT_EQ(h.decoder.location(), "3005");
  // A text that names no known kind of place clears the location; keeping 3005 would label later
  // orders with a place the player has left.
  h.locate("Lobby");
  EXPECT_EQ(h.decoder.location(), "");
  // Feeds a response with code 2 and the place in parameter 8, then returns what the decoder now
  // holds.
  auto join = [&](std::string_view place) {
    h.feed({response(2, 0, table({{8, vText(place)}}))});
    return h.decoder.location();
  };
  EXPECT_EQ(join("0301-HellDen"), "0301-HellDen");
  EXPECT_EQ(join("Island"), "Island");
  EXPECT_EQ(join("Auction"), "");
  // Parameter 253 decides the code: a request with byte 1 acting as 17.
  h.feed({request(1, table({{0, vText("4002")}, {253, vInt16(17)}}))});
  EXPECT_EQ(h.decoder.location(), "4002");
  // Parameter 0 that is not a text leaves the location alone.
  h.feed({request(17, table({{0, vByte(5)}}))});
  EXPECT_EQ(h.decoder.location(), "4002");
}

TEST(Decoder, BankOverviewCandidates) {
  Harness h;
  // The code byte says 1, but parameter 253 holds 518 and decides. The parameters are sent in the
  // order 253, 0, 10 and come out as 0, 10, 253.
  auto r = h.feed({response(1, 0, table({{253, vInt16(518)}, {0, vText("tab")}, {10, vByte(3)}}))});
  EXPECT_FALSE(r.err);
  ASSERT_EQ(h.events.size(), 1u);
  EXPECT_EQ(h.events[0].Kind, EventKind::BankOverviewCandidate);
  EXPECT_EQ(h.events[0].Operation, "AssetOverviewTabContent");
  EXPECT_EQ(h.events[0].toJSON(),
            R"({"kind":"bank_overview_candidate","operation":"AssetOverviewTabContent",)"
            R"("parameters":{"0":"tab","10":3,"253":518}})");
  EXPECT_EQ(h.decoder.stats().BankCandidates, 1u);

  // Codes 516 and 523 bound the range; 524 is unknown.
  h.feed({response(0, 0, table({{253, vInt16(516)}}))});
  h.feed({response(0, 0, table({{253, vInt16(523)}}))});
  h.feed({response(0, 0, table({{253, vInt16(524)}}))});
  // The event for 518 and the two for the bounds make three; 524 adds to the unknown count
  // instead.
  ASSERT_EQ(h.events.size(), 3u);
  EXPECT_EQ(h.events[1].Operation, "AssetOverview");
  EXPECT_EQ(h.events[2].Operation, "AssetOverviewRecoverPlayerVault");
  EXPECT_EQ(h.decoder.stats().UnknownOperations, 1u);

  // A dictionary parameter cannot be encoded: no event, an error.
  Harness dict;
  // The parameter table is spelt out in bytes here, so that it can carry a dictionary as parameter
  // 4.
  auto bad = dict.feed({response(0, 0, cat({bytes({2}), bytes({253}), vInt16(517),
                                             bytes({4, 20, 3, 3, 1, 1, 2})}))});
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.message(), "Bank Overview parameter 4: json: unsupported type: dictionary");
  EXPECT_TRUE(dict.events.empty());
  EXPECT_EQ(dict.decoder.stats().BankCandidates, 0u);
}

TEST(Decoder, RegionsAreAnnouncedOncePerChange) {
  Harness h;
  EXPECT_FALSE(h.decoder.ObserveServerIP("5.45.187.9"));
  EXPECT_FALSE(h.decoder.ObserveServerIP("5.45.187.9"));
  EXPECT_FALSE(h.decoder.ObserveServerIP("10.0.0.1"));
  EXPECT_FALSE(h.decoder.ObserveServerIP("193.169.238.1"));
  ASSERT_EQ(h.events.size(), 2u);
  EXPECT_EQ(h.events[0].toJSON(), R"({"kind":"region_detected","region":"east"})");
  EXPECT_EQ(h.events[1].Region, "europe");
  EXPECT_EQ(h.decoder.region(), "europe");

  // Address bytes, as capture passes them, mixed with texts.
  const std::uint8_t west[4] = {5, 188, 125, 7};
  const std::uint8_t other[4] = {10, 0, 0, 1};
  // Both forms of address share one last region. Five calls add three events, and west is
  // announced a second time because east came in between.
  EXPECT_FALSE(h.decoder.ObserveServerIPv4(west));
  EXPECT_FALSE(h.decoder.ObserveServerIPv4(west));
  EXPECT_FALSE(h.decoder.ObserveServerIPv4(other));
  EXPECT_FALSE(h.decoder.ObserveServerIP("5.45.187.9"));
  EXPECT_FALSE(h.decoder.ObserveServerIPv4(west));
  ASSERT_EQ(h.events.size(), 5u);
  EXPECT_EQ(h.events[2].Region, "west");
  EXPECT_EQ(h.events[3].Region, "east");
  EXPECT_EQ(h.events[4].Region, "west");

  Harness failing;
  failing.handlerError = Error::New("queue closed");
  EXPECT_EQ(failing.decoder.ObserveServerIP("5.188.125.1").message(), "queue closed");
}

TEST(Decoder, EncryptedContentAndErrors) {
  Harness h;
  // Here the whole datagram is marked as encrypted, so ok is false and it counts both as encrypted
  // and as invalid.
  auto r = h.decoder.Feed(datagram({reliable(event(1, table({})))}, 1));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(errors::is(r.err, errEncryptedPayload()));
  EXPECT_EQ(h.decoder.stats().EncryptedMessages, 1u);
  EXPECT_EQ(h.decoder.stats().InvalidPackets, 1u);

  // Here a single message is encrypted inside a readable datagram: ok stays true, and err still
  // reports it.
  auto inner = h.feed({bytes({0xF3, 0x83, 1}), response(81, 0, table({{0, vTextArray({"{}"})}}))});
  EXPECT_TRUE(inner.ok);
  EXPECT_TRUE(errors::is(inner.err, errEncryptedPayload()));
  EXPECT_EQ(h.events.size(), 1u);  // later messages still decoded

  // The next datagram starts without an error.
  EXPECT_FALSE(h.market({"{}"}).err);
  // The two earlier datagrams count as packets too, although both returned an error.
  EXPECT_EQ(h.decoder.stats().Packets, 3u);

  // The handler's error is returned and the batch is not counted.
  Harness refusing;
  refusing.handlerError = Error::New("context canceled");
  auto refused = refusing.market({"{}"});
  EXPECT_EQ(refused.err.message(), "context canceled");
  EXPECT_EQ(refusing.decoder.stats().MarketBatches, 0u);

  // A broken datagram is only counted.
  auto broken = h.decoder.Feed(bytes({1, 2, 3}));
  // With ok false and err empty, a caller that looks at err alone would miss this case.
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(broken.err);
  // The encrypted datagram was the first invalid one; the encrypted message inside a readable
  // datagram did not count.
  EXPECT_EQ(h.decoder.stats().InvalidPackets, 2u);
}

}  // namespace
}  // namespace ardvale::decoder
