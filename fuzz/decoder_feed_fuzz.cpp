// Feeds datagrams to one decoder. Every event it emits must serialise to a
// JSON document that parses back, whatever the input was.
#include <nlohmann/json.hpp>

#include "decoder/decoder.h"
#include "split_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono;
  steady_clock::time_point now{};
  ardvale::decoder::Decoder decoder(
      [](const ardvale::decoder::Event& event) {
        if (!nlohmann::json::accept(event.toJSON())) __builtin_trap();
        return ardvale::Error();
      },
      [&] { return now; });
  static const char* kAddresses[] = {"5.188.125.1", "5.45.187.2", "193.169.238.3", "10.0.0.1"};
  std::size_t i = 0;
  for (auto datagram : ardvale::fuzzing::splitInput(data, size)) {
    decoder.ObserveServerIP(kAddresses[i++ % 4]);
    decoder.Feed(datagram);
    now += seconds(11);
  }
  return 0;
}
