// Decoder::Feed throughput over a realistic mix of game datagrams: small
// events and requests, responses with parameter tables, and a market response
// of 300 orders cut into fragments.
#include <benchmark/benchmark.h>

#include "decoder/decoder.h"
#include "decoder/market_order.h"
#include "photon/parser.h"
#include "support/wire.h"

namespace {

using namespace ardvale::testwire;

// The orders of one market answer as the game sends them.
std::vector<std::string> marketOrders() {
  std::vector<std::string> orders;
  for (int i = 0; i < 300; ++i) {
    orders.push_back(
        "{\"Id\":" + std::to_string(1'000'000 + i) +
        ",\"ItemTypeId\":\"T5_MAIN_SWORD@2\",\"ItemGroupTypeId\":\"T5_MAIN_SWORD\","
        "\"LocationId\":\"  \",\"QualityLevel\":2,\"EnchantmentLevel\":2,"
        "\"UnitPriceSilver\":" +
        std::to_string(125000 + i * 10) +
        ",\"Amount\":3,\"AuctionType\":\"offer\",\"Expires\":\"2026-12-20T10:00:00\"}");
  }
  return orders;
}

std::vector<Bytes> gameTraffic() {
  std::vector<Bytes> out;
  // Movement-like events and requests.
  for (int i = 0; i < 40; ++i) {
    out.push_back(datagram({reliable(event(3, table({{0, vInt16(static_cast<std::int16_t>(i))},
                                                     {1, bytes({5, 0, 0, 0x80, 0x3f})},
                                                     {2, bytes({5, 0, 0, 0, 0x40})}}))),
                            unreliable(event(1, table({})))}));
    out.push_back(datagram({reliable(request(21, table({{0, vText("move")}, {1, vByte(1)}})))}));
  }
  // Responses with tables, one of them a location change.
  for (int i = 0; i < 10; ++i) {
    out.push_back(datagram({reliable(response(
        static_cast<std::uint8_t>(30 + i), 0,
        table({{0, vText("result")}, {1, vInt16(42)}, {2, bytes({0x43, 16, 1, 2, 3, 4, 5, 6, 7, 8,
                                                              9, 10, 11, 12, 13, 14, 15, 16})}})))}));
  }
  out.push_back(datagram({reliable(request(17, table({{0, vText("3005")}})))}));
  // A market visit: 300 orders in a fragmented response.
  Bytes market = cat({bytes({0xF3, 3, 81, 0, 0, 8}), table({{0, vTextArray(marketOrders())}})});
  for (const auto& frag : fragmentsOf(market, 4242, 1150)) out.push_back(datagram({frag}));
  return out;
}

void BM_DecoderFeed(benchmark::State& state) {
  auto traffic = gameTraffic();
  std::size_t bytesPerRound = 0;
  for (const auto& d : traffic) bytesPerRound += d.size();
  std::size_t batches = 0;
  ardvale::decoder::Decoder decoder([&](const ardvale::decoder::Event&) {
    ++batches;
    return ardvale::Error();
  });
  for (auto _ : state) {
    for (const auto& d : traffic) benchmark::DoNotOptimize(decoder.Feed(d));
  }
  if (batches != state.iterations()) state.SkipWithError("market batch not decoded every round");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerRound));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * traffic.size()));
  state.counters["datagrams_per_round"] = static_cast<double>(traffic.size());
}
BENCHMARK(BM_DecoderFeed);

// One order rewritten with the player's location, over the orders of the
// market answer above; items are orders.
void BM_RewriteOrder(benchmark::State& state) {
  auto orders = marketOrders();
  std::size_t bytes = 0;
  for (const auto& o : orders) bytes += o.size();
  for (auto _ : state) {
    for (const auto& o : orders) {
      auto rewritten = ardvale::decoder::rewriteMarketOrder(o, "3005");
      if (!rewritten) state.SkipWithError("order refused");
      benchmark::DoNotOptimize(rewritten);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * orders.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_RewriteOrder);

// A hostile order of many sibling objects, {"a":[{},{},...]}: the time per
// byte must stay the same from a few objects up to an order as large as one
// message can carry.
void BM_RewriteSiblingObjects(benchmark::State& state) {
  std::size_t objects = static_cast<std::size_t>(state.range(0));
  std::string order = "{\"a\":[{}";
  order.reserve(objects * 3 + 8);
  for (std::size_t i = 1; i < objects; ++i) order += ",{}";
  order += "]}";
  for (auto _ : state) {
    auto rewritten = ardvale::decoder::rewriteMarketOrder(order, "3005");
    if (!rewritten) state.SkipWithError("hostile order refused");
    benchmark::DoNotOptimize(rewritten);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * order.size()));
}
BENCHMARK(BM_RewriteSiblingObjects)
    ->Arg(10'000)
    ->Arg(40'000)
    ->Arg(160'000)
    ->Arg(ardvale::photon::kMaxMessageLength / 3)
    ->Unit(benchmark::kMillisecond);

// The most decoding one datagram can ask for: it completes two fragmented
// messages of the largest size, each one hostile order of sibling objects
// (pending fragments are limited to two such messages). This bounds how long
// capture goes without looking at cancellation.
void BM_WorstDatagram(benchmark::State& state) {
  std::size_t objects = (ardvale::photon::kMaxMessageLength - 64) / 3;
  std::string order = "{\"a\":[{}";
  order.reserve(objects * 3 + 8);
  for (std::size_t i = 1; i < objects; ++i) order += ",{}";
  order += "]}";
  Bytes message = cat({bytes({0xF3, 3, 81, 0, 0, 8}), table({{0, vTextArray({order})}})});
  std::vector<Bytes> first = fragmentsOf(message, 1, 65'000);
  std::vector<Bytes> second = fragmentsOf(message, 2, 65'000);
  Bytes last = datagram({first.back(), second.back()});
  first.pop_back();
  second.pop_back();
  std::size_t batches = 0;
  ardvale::decoder::Decoder decoder([&](const ardvale::decoder::Event&) {
    ++batches;
    return ardvale::Error();
  });
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& f : first) decoder.Feed(datagram({f}));
    for (const auto& f : second) decoder.Feed(datagram({f}));
    state.ResumeTiming();
    benchmark::DoNotOptimize(decoder.Feed(last));
  }
  if (batches != 2 * state.iterations()) state.SkipWithError("messages not completed");
}
BENCHMARK(BM_WorstDatagram)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
