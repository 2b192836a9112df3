/*
 * Decodes a saved capture offline and prints each event as a line of JSON. decodeFile looks at the
 * first bytes to choose between the capture reader and readTrace; both feed one Decoder, whose
 * callback writes to out while the file is still being read. Messages and the closing statistics
 * go to err, so out carries nothing but events. A payload that fails to decode is reported and
 * passed over, whereas a file that cannot be read to its end gives status 1.
 */
#include "cli/decode_command.h"

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>

#include "base/crypto.h"
#include "capture/capture_loop.h"
#include "decoder/decoder.h"
#include "platform/path_text.h"

namespace ardvale::cli {
namespace {

bool isCaptureFile(const std::string& path) {
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  unsigned char magic[4] = {};
  if (!in.read(reinterpret_cast<char*>(magic), 4)) return false;
  // Read low byte first: D4 C3 B2 A1 gives 0xa1b2c3d4, and the same bytes reversed give
  // 0xd4c3b2a1, so either byte order is recognised. The last byte is widened first because
  // shifting it as an int could overflow.
  std::uint32_t le = magic[0] | (magic[1] << 8) | (magic[2] << 16) | (std::uint32_t{magic[3]} << 24);
  return le == 0xa1b2c3d4 || le == 0xd4c3b2a1 || le == 0xa1b23c4d || le == 0x4d3cb2a1 ||
         le == 0x0a0d0d0a;
}

void printStats(const decoder::Stats& s, std::ostream& err) {
  err << "stats: packets=" << s.Packets << " invalid_packets=" << s.InvalidPackets
      << " unknown_operations=" << s.UnknownOperations
      << " encrypted_messages=" << s.EncryptedMessages << " market_batches=" << s.MarketBatches
      << " market_orders=" << s.MarketOrders << " bank_candidates=" << s.BankCandidates << "\n";
}

// Hands the payloads of a protocol trace written by the recorder to
// `onPayload` in order, one line at a time.
Error readTrace(const std::string& path,
                const std::function<void(std::span<const std::uint8_t>)>& onPayload) {
  std::ifstream in(platform::pathFromUtf8(path));
  if (!in) return Error::New("cannot open " + path);
  std::string line;
  if (!std::getline(in, line)) return Error::New(path + " is empty");
  // The false turns parse exceptions off: bad JSON comes back as a discarded value.
  auto header = nlohmann::json::parse(line, nullptr, false);
  if (header.is_discarded() || !header.is_object() ||
      header.value("format", "") != "ardvale-owner-recording-v1") {
    return Error::New(path + " is neither a capture file nor a protocol trace");
  }
  for (std::size_t number = 2; std::getline(in, line); ++number) {
    auto frame = nlohmann::json::parse(line, nullptr, false);
    const auto* payload = frame.is_object() && frame.contains("payload") && frame["payload"].is_string()
                              ? frame["payload"].get_ptr<const std::string*>()
                              : nullptr;
    auto bytes = payload ? crypto::base64Decode(*payload, true) : std::nullopt;
    if (!bytes)
      return Error::New(path + ": line " + std::to_string(number) + " is not a trace frame");
    onPayload(*bytes);
  }
  return Error();
}

}  // namespace

int decodeFile(const std::string& path, std::ostream& out, std::ostream& err) {
  decoder::Decoder decoder([&out](const decoder::Event& event) {
    out << event.toJSON() << "\n";
    return Error();
  });
  // The index also advances for payloads without an error, so the number printed is the payload's
  // place in the sequence, from 0.
  auto report = [&err](std::size_t index, const Error& e) {
    if (e) err << "payload " << index << ": " << e.message() << "\n";
  };

  // Each packet is decoded as soon as it is read, so memory stays flat for a
  // capture of any size.
  std::size_t index = 0;
  Error read;
  if (isCaptureFile(path)) {
    read = capture::readCaptureFile(path, capture::kDefaultGamePort,
                                    [&](const capture::CapturedPacket& packet) {
                                      report(index++, capture::process(packet, nullptr, decoder));
                                    });
  } else {
    read = readTrace(path, [&](std::span<const std::uint8_t> payload) {
      report(index++, decoder.Feed(payload).err);
    });
  }
  if (read) {
    out.flush();
    err << "ardvale-cli: " << read.message() << "\n";
    return 1;
  }
  out.flush();
  printStats(decoder.stats(), err);
  return 0;
}

}  // namespace ardvale::cli
