// What the capture loop's tests share: a market datagram, a replay through a
// decoder that keeps what it found, and BSD loopback headers.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "capture/capture_loop.h"
#include "support/pcap_writer.h"

namespace ardvale::capture {

using namespace testpcap;

const Bytes kMarket = marketDatagram({R"({"Id":1,"UnitPriceSilver":10})"});

// Replays one capture file through a decoder and records what happened.
struct Replay {
  std::vector<std::string> events;
  decoder::Decoder decoder{[this](const decoder::Event& e) {
    events.push_back(e.toJSON());
    return Error();
  }};
  Error run(const std::string& path, Recorder* recorder = nullptr) {
    return RunReplay(Context::background(), path, kGamePort, recorder, &decoder);
  }
};

// The BSD loopback header of an IPv4 frame: the address family in the byte
// order of the capturing host (DLT_NULL) or in network order (DLT_LOOP).
inline Bytes bsdLoopback(int linkType) {
  const std::uint32_t family = 2;
  Bytes header(4);
  std::memcpy(header.data(), &family, 4);
  if (linkType == DLT_LOOP) header = testwire::bytes({0, 0, 0, 2});
  return header;
}

const std::string kWestEvent = R"({"kind":"region_detected","region":"west"})";
const std::string kBatchEvent =
    R"({"kind":"market_batch","market_orders":[{"Id":1,"UnitPriceSilver":10}]})";

}  // namespace ardvale::capture
