// Synthetic game traffic for samples and benchmarks: a player joining a
// location, moving about, and opening a market whose answer of many orders
// arrives in fragments.
#pragma once

#include <string>
#include <vector>

#include "support/pcap_writer.h"

namespace ardvale::testpcap {

inline std::string sampleOrder(int i) {
  return "{\"Id\":" + std::to_string(9'000'000 + i) +
         ",\"ItemTypeId\":\"T5_MAIN_SWORD@2\",\"ItemGroupTypeId\":\"T5_MAIN_SWORD\","
         "\"LocationId\":\"  \",\"QualityLevel\":2,\"EnchantmentLevel\":2,\"UnitPriceSilver\":" +
         std::to_string(125'000 + i * 10) +
         ",\"Amount\":3,\"AuctionType\":\"offer\",\"Expires\":\"2026-12-20T10:00:00\"}";
}

// Photon datagrams of one market visit: location, chatter, and a market
// answer of `orders` orders (sampleOrder(firstOrder) on) in fragments of at
// most 1,150 bytes.
inline std::vector<Bytes> marketVisit(int orders, std::uint32_t sequence, int firstOrder = 0) {
  using namespace testwire;
  std::vector<Bytes> out;
  out.push_back(datagram({reliable(request(17, table({{0, vText("3005")}})))}));
  for (int i = 0; i < 20; ++i) {
    out.push_back(datagram({unreliable(event(3, table({{0, vInt16(static_cast<std::int16_t>(i))},
                                                       {1, bytes({5, 0, 0, 0x80, 0x3f})}})))}));
  }
  std::vector<std::string> list;
  for (int i = 0; i < orders; ++i) list.push_back(sampleOrder(firstOrder + i));
  Bytes market = cat({bytes({0xF3, 3, 81, 0, 0, 8}), table({{0, vTextArray(list)}})});
  for (auto& frag : fragmentsOf(market, sequence, 1150)) out.push_back(datagram({frag}));
  return out;
}

// Writes `visits` market visits between a local player and a game server as
// Ethernet/IPv4/UDP frames, one millisecond apart; returns the packet count.
// Visit v carries orders sampleOrder(v * ordersPerVisit) onwards.
inline std::size_t writeGameCapture(const std::string& path, int visits, int ordersPerVisit,
                                    IPv4 server = kEurope) {
  PcapWriter w(path, DLT_EN10MB);
  std::size_t packets = 0;
  long micros = 0;
  for (int v = 0; v < visits; ++v) {
    auto datagrams =
        marketVisit(ordersPerVisit, static_cast<std::uint32_t>(v + 1), v * ordersPerVisit);
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
      const Bytes& d = datagrams[i];
      bool outbound = i == 0;  // the player's location request
      Bytes frame = outbound ? ethernet(ipv4(kLocal, server, 17, udp(50'000, kGamePort, d)))
                             : ethernet(ipv4(server, kLocal, 17, udp(kGamePort, 50'000, d)));
      w.write(frame, 1'797'402'000 + micros / 1'000'000, micros % 1'000'000);
      micros += 1'000;
      ++packets;
    }
  }
  return packets;
}

// Writes a play session as Ethernet/IPv4/UDP frames, one millisecond apart:
// mostly the player's moves and the moves and doings of others around, with
// a location change now and then and a market visit of `ordersPerVisit`
// orders after every `packetsBetweenVisits` packets of play. Returns the
// packet count, about `packets`.
inline std::size_t writePlaySession(const std::string& path, std::size_t packets,
                                    std::size_t packetsBetweenVisits, int ordersPerVisit,
                                    IPv4 server = kEurope) {
  using namespace testwire;
  PcapWriter w(path, DLT_EN10MB);
  std::size_t written = 0;
  long micros = 0;
  auto write = [&](const Bytes& d, bool outbound) {
    Bytes frame = outbound ? ethernet(ipv4(kLocal, server, 17, udp(50'000, kGamePort, d)))
                           : ethernet(ipv4(server, kLocal, 17, udp(kGamePort, 50'000, d)));
    w.write(frame, 1'797'402'000 + micros / 1'000'000, micros % 1'000'000);
    micros += 1'000;
    ++written;
  };
  std::uint32_t visit = 0;
  for (std::size_t i = 0; written < packets; ++i) {
    auto n = static_cast<std::int16_t>(i & 0x7FFF);
    Bytes position = bytes({5, static_cast<int>(i & 0xFF), 0, 0x80, 0x3f});
    switch (i % 10) {
      case 0:
      case 1:  // the player moves
        write(datagram(
                  {unreliable(request(21, table({{0, vInt16(n)}, {1, position}, {2, vByte(1)}})))}),
              true);
        break;
      case 2:  // someone nearby does something: a reliable event with a name
        write(
            datagram({reliable(event(29, table({{0, vInt16(n)},
                                                {1, vText("Harvester of the east fields")},
                                                {2, vInt16(static_cast<std::int16_t>(i % 7))}})))}),
            false);
        break;
      case 3:  // an answer to the player's own doings
        write(datagram({reliable(response(35, 0, table({{0, vInt16(n)}, {1, vText("ok")}})))}),
              false);
        break;
      default:  // others move; several moves to a datagram
        write(datagram({unreliable(event(3, table({{0, vInt16(n)}, {1, position}}))),
                        unreliable(event(3, table({{0, vInt16(static_cast<std::int16_t>(n + 1))},
                                                   {1, position}})))}),
              false);
    }
    if (i % 5'000 == 4'999) {
      write(datagram(
                {reliable(request(17, table({{0, vText(i % 10'000 ? "3005" : "0301-HellDen")}})))}),
            true);
    }
    if (i % packetsBetweenVisits == packetsBetweenVisits - 1) {
      ++visit;
      auto datagrams = marketVisit(ordersPerVisit, visit, static_cast<int>(visit) * ordersPerVisit);
      for (std::size_t k = 0; k < datagrams.size(); ++k) write(datagrams[k], k == 0);
    }
  }
  return written;
}

}  // namespace ardvale::testpcap
