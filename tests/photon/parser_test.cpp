/*
 * Feeds hand-built datagrams to PhotonParser and checks what ReceivePacket returns, what reaches
 * the callbacks and how much unfinished fragment data stays pending. Harness holds the shared
 * state: the parser reads its clock, and its callbacks log each dispatch and keep the parameters,
 * so a test sets the time, feeds bytes and compares. The tests go from datagram size and command
 * walk through message decoding to fragment reassembly, its limits and its expiry, and end with
 * the value budget. Packages and time carry over between feeds to one Harness, so the order of
 * feeds matters.
 */
#include "photon/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "support/wire.h"

namespace ardvale::photon {
namespace {

using namespace testwire;
using namespace std::chrono_literals;

// A parser on a test clock that records what it dispatches.
struct Harness {
  // The parser's clock and the callbacks capture this, so a Harness has to stay where it was
  // built: a copy's parser would still read this clock and fill this log.
  std::chrono::steady_clock::time_point now{};
  PhotonParser parser{[this] { return now; }};
  std::vector<std::string> log;  // "req 17", "resp 81 0 dbg", "event 3", "encrypted"
  // One table per request, response or event, in dispatch order; "encrypted" adds to the log
  // alone. They are copied at dispatch because tests look at them after the parser has gone on to
  // later messages.
  std::vector<ParameterTable> tables;

  Harness() {
    parser.OnRequest = [this](std::uint8_t code, const ParameterTable& t) {
      log.push_back("req " + std::to_string(code));
      tables.push_back(t);
    };
    parser.OnResponse = [this](std::uint8_t code, std::int16_t rc, const std::string& dbg,
                               const ParameterTable& t) {
      log.push_back("resp " + std::to_string(code) + " " + std::to_string(rc) + " " + dbg);
      tables.push_back(t);
    };
    parser.OnEvent = [this](std::uint8_t code, const ParameterTable& t) {
      log.push_back("event " + std::to_string(code));
      tables.push_back(t);
    };
    parser.OnEncrypted = [this] { log.push_back("encrypted"); };
  }
  bool feed(const Bytes& d) { return parser.ReceivePacket(d); }
};

const Bytes kPing = event(1, table({}));

TEST(PhotonParser, ExampleMarketResponse) {
  // The 12-byte datagram header has the command count, 1, in its fourth byte. The command is type
  // 6 with length 0x19 = 25, its own 12-byte header included, so 12 + 25 = 37 bytes. Its message
  // is a response (3) with code 0x51 = 81, return code 0 and no debug text, then one parameter:
  // key 0, an array of one text of two bytes.
  Bytes d = bytes({0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x00, 0x00, 0x00, 0x01,
                   0xf3, 0x03, 0x51, 0x00, 0x00, 0x08, 0x01, 0x00, 0x47, 0x01, 0x02, 0x7b, 0x7d});
  ASSERT_EQ(d.size(), 37u);
  Harness h;
  EXPECT_TRUE(h.feed(d));
  ASSERT_EQ(h.log, std::vector<std::string>{"resp 81 0 "});
  ASSERT_EQ(h.tables[0].size(), 1u);
  EXPECT_EQ(*h.tables[0].find(0)->textArray(), std::vector<std::string>{"{}"});
}

TEST(PhotonParser, DatagramSizeBounds) {
  Harness h;
  // A pending fragment that would expire if expiry ran.
  ASSERT_TRUE(h.feed(datagram({fragment(1, 2, 0, 10, 0, bytes({1, 2, 3}))})));
  h.now += 31s;
  // 11 and 65,537 lie one byte outside the accepted 12 to 65,536. The package is already 31
  // seconds old, so its survival shows that the size check comes before expiry.
  EXPECT_FALSE(h.feed(Bytes(11, 0)));
  EXPECT_FALSE(h.feed(Bytes(65'537, 0)));
  EXPECT_EQ(h.parser.pendingPackages(), 1u);  // no expiry ran

  EXPECT_TRUE(h.feed(Bytes(12, 0)));  // header only, no commands
  EXPECT_EQ(h.parser.pendingPackages(), 0u);
  Bytes big = datagram({reliable(kPing)});
  big.resize(65'536, 0xEE);  // bytes after the last command are ignored
  EXPECT_TRUE(h.feed(big));
  EXPECT_EQ(h.log, std::vector<std::string>{"event 1"});
}

TEST(PhotonParser, EncryptedDatagramsAndMessages) {
  Harness h;
  EXPECT_FALSE(h.feed(datagram({reliable(kPing)}, 1)));
  EXPECT_EQ(h.log, std::vector<std::string>{"encrypted"});

  Harness other;
  EXPECT_TRUE(other.feed(datagram({reliable(kPing)}, 3)));  // only 1 means encrypted
  EXPECT_EQ(other.log, std::vector<std::string>{"event 1"});

  Harness msgs;
  // These are the response, request and event types with the high bit set. An encrypted message
  // does not end the walk, so the ping behind it still arrives and the result is true; the three
  // together leave a single "encrypted" entry.
  EXPECT_TRUE(msgs.feed(datagram({reliable(bytes({0xF3, 0x83, 1})), reliable(bytes({0xF3, 0x82, 1})),
                                  reliable(bytes({0xF3, 0x84, 1})), reliable(kPing)})));
  EXPECT_EQ(msgs.log, (std::vector<std::string>{"encrypted", "event 1"}));
}

// Each case puts a good ping in front of the command under test. Commands are dispatched as the
// walk reaches them, so a false result does not take back what came before.
TEST(PhotonParser, MalformedCommandsEndTheWalk) {
  struct Case {
    const char* name;
    Bytes second;
    bool want;
    std::vector<std::string> log;
  };
  Bytes shortLength = bytes({6, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 1});
  Bytes pastEnd = bytes({6, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 1, 0xF3, 4});
  Bytes truncatedHeader = bytes({6, 0, 0, 0, 0});
  // An unreliable command has four more bytes after the 12-byte command header, so 16 is its least
  // length. At 15 the walk breaks off; at 16 the message is empty and is ignored.
  Bytes unreliable15 = bytes({7, 0, 0, 0, 0, 0, 0, 15, 0, 0, 0, 1, 0, 0, 0});
  Bytes unreliable16 = bytes({7, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0});
  Bytes ack = command(1, bytes({0, 0, 0, 0, 0, 0, 0, 0}));
  const Case cases[] = {
      {"length below 12", shortLength, false, {"event 1"}},
      {"length past the end", pastEnd, false, {"event 1"}},
      {"truncated header", truncatedHeader, false, {"event 1"}},
      {"unreliable without sequence", unreliable15, false, {"event 1"}},
      {"unreliable with empty message", unreliable16, true, {"event 1"}},
      {"other command types are skipped", ack, true, {"event 1"}},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.feed(datagram({reliable(kPing), c.second})), c.want) << c.name;
    EXPECT_EQ(h.log, c.log) << c.name;
  }
  Harness none;
  EXPECT_TRUE(none.feed(datagram({})));
  EXPECT_TRUE(none.log.empty());
}

TEST(PhotonParser, MessagesAndResponses) {
  Harness h;
  // The debug slot holds a text array here. The parser takes it as parameter 0, leaves the debug
  // text empty and stops; read on, the 1 and 9 would look like a table of one entry with key 9.
  Bytes textArrayDebug = cat({bytes({0xF3, 3, 5, 0, 0}), vTextArray({"a", "b"}), bytes({1, 9, 28})});
  // Type 7 is dispatched as a response just like 3. The return code is signed and little-endian:
  // 0xfe 0xff is 0xfffe, which is -2.
  Bytes debugText = cat({bytes({0xF3, 7, 6, 0xfe, 0xff}), vText("warn"), table({{3, vByte(4)}})});
  EXPECT_TRUE(h.feed(datagram({
      reliable(request(17, table({{0, vText("3005")}}))),
      unreliable(event(9, table({}))),
      reliable(bytes({0xF3, 3, 81, 0, 0})),  // body of exactly 3 bytes
      reliable(textArrayDebug),
      reliable(debugText),
      reliable(bytes({0xF3, 2})),  // empty request body: ignored
      reliable(bytes({0xF3, 3, 1, 0})),  // response body under 3 bytes: ignored
      reliable(bytes({0xF3})),  // message under 2 bytes: ignored
  })));
  EXPECT_EQ(h.log, (std::vector<std::string>{"req 17", "event 9", "resp 81 0 ", "resp 5 0 ",
                                             "resp 6 -2 warn"}));
  EXPECT_EQ(*h.tables[0].find(0)->text(), "3005");
  EXPECT_TRUE(h.tables[2].empty());
  ASSERT_EQ(h.tables[3].size(), 1u);  // bytes after the array are not read
  EXPECT_EQ(*h.tables[3].find(0)->textArray(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*h.tables[4].find(3)->get<std::uint8_t>(), 4);
}

// One message's text arrays reuse the strings of the last one: nothing of
// the last one's texts may show through, whether the new texts are shorter,
// empty, fewer, cut off by the end of the input, or in the debug slot.
TEST(PhotonParser, TextArraysShowNothingOfTheMessageBefore) {
  Harness h;
  const std::string longText(300, 'o');
  Bytes truncated = cat({bytes({0xF3, 3, 81, 0, 0, 8}), table({{0, vTextArray({"z", "q", "r"})}})});
  // "q" and "r" take two bytes each, a length and a letter, so cutting four leaves a count of
  // three with one text behind it. The array keeps its announced size, and its empty places are
  // where "second" and "third" could show through.
  truncated.resize(truncated.size() - 4);  // the input ends after "z"
  EXPECT_TRUE(h.feed(datagram({
      reliable(cat({bytes({0xF3, 3, 81, 0, 0, 8}),
                    table({{0, vTextArray({longText, "second", "third"})}})})),
      reliable(cat({bytes({0xF3, 3, 81, 0, 0, 8}), table({{0, vTextArray({"x", ""})}})})),
      reliable(truncated),
      reliable(cat({bytes({0xF3, 3, 5, 0, 0}), vTextArray({"debug"})})),
      reliable(cat({bytes({0xF3, 3, 81, 0, 0, 8}),
                    table({{1, vText("y")}, {0, vTextArray({"a", "bb", "c", "d"})}})})),
  })));
  ASSERT_EQ(h.tables.size(), 5u);
  const std::vector<std::vector<std::string>> want = {
      {longText, "second", "third"}, {"x", ""}, {"z", "", ""}, {"debug"}, {"a", "bb", "c", "d"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_NE(h.tables[i].find(0), nullptr) << i;
    EXPECT_EQ(*h.tables[i].find(0)->textArray(), want[i]) << i;
  }
  EXPECT_EQ(*h.tables[4].find(1)->text(), "y");
}

TEST(PhotonParser, RetransmissionsAreDispatchedAgain) {
  Harness h;
  // A count of 1 makes the package complete on arrival. The parser does not hold back a package it
  // has already delivered, so listeners must cope with repeats: 2 + 1 + 1 = 4 entries.
  Bytes single = datagram({fragment(3, 1, 0, kPing.size(), 0, kPing)});
  EXPECT_TRUE(h.feed(datagram({reliable(kPing), reliable(kPing)})));
  EXPECT_TRUE(h.feed(single));
  EXPECT_TRUE(h.feed(single));
  EXPECT_EQ(h.log.size(), 4u);
}

// A response of 830 bytes: 6 through the debug slot, 4 to open the table and the array, and 20
// texts of 1 + 40 bytes. Pieces of 200, 300 and 500 bytes give five, three and two fragments.
Bytes bigMessage() {
  std::vector<std::string> orders(20, std::string(40, 'x'));
  return cat({bytes({0xF3, 3, 81, 0, 0, 8}), table({{0, vTextArray(orders)}})});
}

TEST(PhotonParser, FragmentsCompleteOnceInAnyOrder) {
  Bytes message = bigMessage();
  auto frags = fragmentsOf(message, 77, 200);
  ASSERT_GE(frags.size(), 4u);
  std::vector<std::size_t> order(frags.size());
  // next_permutation stops when it wraps around to sorted order, so the run has to start sorted.
  // Five fragments have 120 orders, and the cap ends the loop after 30 of them.
  std::iota(order.begin(), order.end(), 0);
  int permutations = 0;
  do {
    Harness h;
    for (std::size_t i : order) EXPECT_TRUE(h.feed(datagram({frags[i]})));
    ASSERT_EQ(h.log, std::vector<std::string>{"resp 81 0 "});
    EXPECT_EQ(h.tables[0].find(0)->textArray()->size(), 20u);
    EXPECT_EQ(h.parser.pendingPackages(), 0u);
    EXPECT_EQ(h.parser.pendingBytes(), 0u);
  } while (std::next_permutation(order.begin(), order.end()) && ++permutations < 30);

  // All fragments in one datagram also work.
  Harness h;
  EXPECT_TRUE(h.feed(datagramOf(frags)));
  EXPECT_EQ(h.log.size(), 1u);
}

TEST(PhotonParser, RepeatedAndConflictingFragments) {
  Bytes message = bigMessage();
  auto frags = fragmentsOf(message, 5, 300);
  ASSERT_EQ(frags.size(), 3u);

  Harness repeat;
  repeat.feed(datagram({frags[0]}));
  repeat.feed(datagram({frags[0]}));  // same bytes: harmless
  repeat.feed(datagram({frags[1], frags[2]}));
  EXPECT_EQ(repeat.log.size(), 1u);

  // Same number, different bytes: the package is dropped, and the rest of the
  // message then starts a package that cannot complete.
  Bytes altered = frags[0];
  altered.back() ^= 0xFF;
  Harness conflict;
  conflict.feed(datagram({frags[0]}));
  conflict.feed(datagram({altered}));
  EXPECT_EQ(conflict.parser.pendingPackages(), 0u);
  // The drop leaves no mark against sequence 5: these two open a new package under it, and
  // fragment 0, sent again below, completes it.
  conflict.feed(datagram({frags[1], frags[2]}));
  EXPECT_TRUE(conflict.log.empty());
  EXPECT_EQ(conflict.parser.pendingPackages(), 1u);
  conflict.feed(datagram({frags[0]}));
  EXPECT_EQ(conflict.log.size(), 1u);

  // A header announcing another total length or fragment count drops the package.
  Harness mismatch;
  mismatch.feed(datagram({frags[0]}));
  // Announces four fragments where the first said three. It drops the package and is discarded
  // itself, or one package would still be pending.
  mismatch.feed(datagram({fragment(5, 4, 1, message.size(), 300, bytes({1}))}));
  EXPECT_EQ(mismatch.parser.pendingPackages(), 0u);
  EXPECT_EQ(mismatch.parser.pendingBytes(), 0u);
}

TEST(PhotonParser, InvalidFragmentHeadersAreIgnored) {
  struct Case {
    const char* name;
    Bytes command;
  };
  // A bad fragment header costs only that fragment: the command around it has a valid length, so
  // the walk goes on and the result is true. Offset and data are bounded together: offset 2 with 3
  // bytes ends at 5, past the total of 4.
  const Case cases[] = {
      {"zero total", fragment(1, 1, 0, 0, 0, {})},
      {"total above 8 MiB", fragment(1, 1, 0, (8u << 20) + 1, 0, bytes({1}))},
      {"zero count", fragment(1, 0, 0, 4, 0, bytes({1}))},
      {"count above 4096", fragment(1, 4097, 0, 4, 0, bytes({1}))},
      {"number not below count", fragment(1, 2, 2, 4, 0, bytes({1}))},
      {"offset past total", fragment(1, 2, 0, 4, 5, {})},
      {"data past total", fragment(1, 2, 0, 4, 2, bytes({1, 2, 3}))},
      {"short header", command(8, bytes({0, 0, 0, 1, 0, 0, 0, 1}))},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_TRUE(h.feed(datagram({c.command}))) << c.name;
    EXPECT_EQ(h.parser.pendingPackages(), 0u) << c.name;
  }
  Harness ok;
  // One byte has arrived, yet 8 MiB are pending: a package is charged with its announced total
  // from its first fragment on.
  ok.feed(datagram({fragment(1, 2, 0, 8u << 20, 0, bytes({1}))}));  // exactly 8 MiB
  EXPECT_EQ(ok.parser.pendingBytes(), 8u << 20);
}

TEST(PhotonParser, PendingLimitsEvictEverything) {
  Harness h;
  // Eight packages may wait. The ninth does not push out just the oldest: all eight go, and the
  // new one is stored alone.
  for (std::uint32_t seq = 0; seq < 8; ++seq) h.feed(datagram({fragment(seq, 2, 0, 100, 0, bytes({1}))}));
  EXPECT_EQ(h.parser.pendingPackages(), 8u);
  h.feed(datagram({fragment(8, 2, 0, 100, 0, bytes({1}))}));
  EXPECT_EQ(h.parser.pendingPackages(), 1u);
  EXPECT_EQ(h.parser.pendingBytes(), 100u);

  Harness bytesLimit;
  bytesLimit.feed(datagram({fragment(1, 2, 0, 8u << 20, 0, bytes({1}))}));
  bytesLimit.feed(datagram({fragment(2, 2, 0, 8u << 20, 0, bytes({1}))}));
  EXPECT_EQ(bytesLimit.parser.pendingBytes(), 16u << 20);  // exactly 16 MiB is allowed
  // One byte more than 16 MiB evicts both large packages. The new one stays pending although its
  // only byte is here, because completion is counted in fragments and it has one of two.
  bytesLimit.feed(datagram({fragment(3, 2, 0, 1, 0, bytes({1}))}));
  EXPECT_EQ(bytesLimit.parser.pendingPackages(), 1u);
  EXPECT_EQ(bytesLimit.parser.pendingBytes(), 1u);
}

TEST(PhotonParser, PackagesExpireAfterThirtySeconds) {
  Bytes message = bigMessage();
  auto frags = fragmentsOf(message, 9, 500);
  ASSERT_EQ(frags.size(), 2u);

  Harness kept;
  kept.feed(datagram({frags[0]}));
  kept.now += 30s;  // not more than 30 seconds: still there
  kept.feed(datagram({frags[1]}));
  EXPECT_EQ(kept.log.size(), 1u);

  Harness expired;
  expired.feed(datagram({frags[0]}));
  expired.now += 30500ms;
  expired.feed(datagram({frags[1]}));
  EXPECT_TRUE(expired.log.empty());
  EXPECT_EQ(expired.parser.pendingPackages(), 1u);  // only the second fragment's package
  EXPECT_EQ(expired.parser.pendingBytes(), message.size());

  // Expiry also runs for an encrypted datagram.
  expired.now += 31s;
  expired.feed(datagram({}, 1));
  EXPECT_EQ(expired.parser.pendingPackages(), 0u);
}

TEST(PhotonParser, OneValueBudgetPerDatagram) {
  // Each request holds an array of 25,000 zero-byte values in five bytes; a
  // datagram of 40 of them asks for 1,000,000 values, several budgets.
  const Bytes cheapArray = bytes({64, 0xa8, 0xc3, 0x01, 8});
  std::vector<Bytes> commands(40, reliable(request(9, cat({bytes({1, 0}), cheapArray}))));
  const Bytes bomb = datagramOf(commands);
  // Counts the arrays that came back complete. One that is cut short or missing is left out, so
  // the result times 25,000 is a lower bound on the values read.
  auto fullArrays = [](const std::vector<ParameterTable>& tables) {
    return std::count_if(tables.begin(), tables.end(), [](const ParameterTable& t) {
      const auto* array = t.find(0) ? t.find(0)->get<std::vector<Value>>() : nullptr;
      return array && array->size() == 25'000;
    });
  };
  Harness h;
  EXPECT_TRUE(h.feed(bomb));
  EXPECT_EQ(h.tables.size(), 40u);
  long firstRound = fullArrays(h.tables);
  EXPECT_GT(firstRound, 0);
  EXPECT_LE(firstRound * 25'000, static_cast<long>(kValueBudget));
  // The next datagram starts with a whole budget again.
  h.tables.clear();
  EXPECT_TRUE(h.feed(bomb));
  EXPECT_EQ(fullArrays(h.tables), firstRound);
}

TEST(PhotonParser, EventsWithoutAListenerAreNotRead) {
  // Forty events that would spend the whole value budget, then a request.
  const Bytes cheapArray = bytes({64, 0xa8, 0xc3, 0x01, 8});
  std::vector<Bytes> commands(40, reliable(event(3, cat({bytes({1, 0}), cheapArray}))));
  commands.push_back(reliable(request(9, cat({bytes({1, 0}), cheapArray}))));
  Harness h;
  // Harness sets a listener, so it has to be taken away. If the events were still read, they would
  // use up the budget and the request's array would not reach 25,000 values.
  h.parser.OnEvent = nullptr;
  EXPECT_TRUE(h.feed(datagramOf(commands)));
  ASSERT_EQ(h.log, std::vector<std::string>{"req 9"});
  const auto* array = h.tables[0].find(0)->get<std::vector<Value>>();
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->size(), 25'000u);
}

}  // namespace
}  // namespace ardvale::photon
