// Feeds datagrams to one packet parser; a virtual clock moves 7 seconds per
// datagram so fragment expiry is reached too.
#include <chrono>

#include "photon/parser.h"
#include "split_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  ardvale::photon::PhotonParser parser([&] { return now; });
  std::size_t messages = 0;
  parser.OnRequest = [&](std::uint8_t, const auto&) { ++messages; };
  parser.OnResponse = [&](std::uint8_t, std::int16_t, const std::string&, const auto&) {
    ++messages;
  };
  parser.OnEvent = [&](std::uint8_t, const auto&) { ++messages; };
  parser.OnEncrypted = [&] { ++messages; };
  for (auto datagram : ardvale::fuzzing::splitInput(data, size)) {
    parser.ReceivePacket(datagram);
    if (parser.pendingBytes() > ardvale::photon::kMaxPendingBytes ||
        parser.pendingPackages() > ardvale::photon::kMaxPendingPackages) {
      __builtin_trap();
    }
    now += seconds(7);
  }
  return 0;
}
