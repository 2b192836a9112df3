// Reads the input as a capture file held in memory, twice: in one piece and a
// few bytes at a time, so that the buffer is refilled and grown at every
// place a record can cross. (Reading in one piece rather than in the usual
// 256 KiB chunks spares the fuzzer a large buffer for every input.) A difference traps: both readings must
// give the same packets (link type, time, bytes) and end the same way, and
// no packet may hold more bytes than the input. Each packet then goes through
// frame decoding and the game-port filter, as in a replay; the payload must
// lie within the packet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capture/capture_file.h"
#include "capture/frame.h"

namespace {

using ardvale::capture::CaptureFileReader;

void expect(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  auto whole = CaptureFileReader::fromBytes(input, size);
  auto pieces = CaptureFileReader::fromBytes(input, 1 + size % 61);
  expect(whole.has_value() == pieces.has_value());
  if (!whole) {
    expect(whole.error().message() == pieces.error().message());
    return 0;
  }
  for (;;) {
    auto a = whole->next();
    auto b = pieces->next();
    expect(a.has_value() == b.has_value());
    if (!a) {
      expect(a.error().message() == b.error().message());
      auto after = whole->next();  // an error ends the file
      expect(after.has_value() && !after->has_value());
      return 0;
    }
    expect(a->has_value() == b->has_value());
    if (!*a) return 0;
    const auto& p = **a;
    const auto& q = **b;
    expect(p.linkType == q.linkType && p.timestamp == q.timestamp);
    expect(p.bytes.size() <= size && std::ranges::equal(p.bytes, q.bytes));
    const auto frame = ardvale::capture::decodeFrame(p.linkType, p.bytes);
    const auto* payload = frame.payload.data();
    expect(frame.payload.empty() ||
           (payload >= p.bytes.data() &&
            payload + frame.payload.size() <= p.bytes.data() + p.bytes.size()));
    volatile bool kept = frame.hasIPv4 && ardvale::capture::onGamePort(frame, 5056);
    (void)kept;
  }
}
