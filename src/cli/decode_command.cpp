#include "cli/decode_command.h"

#include <fstream>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "capture/capture_loop.h"
#include "decoder/decoder.h"

namespace ardvale::cli {
namespace {

bool isCaptureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char magic[4] = {};
  if (!in.read(reinterpret_cast<char*>(magic), 4)) return false;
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

// The payloads of a protocol trace written by the recorder, in order.
Result<std::vector<std::vector<std::uint8_t>>> readTrace(const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail(Error::New("cannot open " + path));
  std::string line;
  if (!std::getline(in, line)) return fail(Error::New(path + " is empty"));
  auto header = nlohmann::json::parse(line, nullptr, false);
  if (header.is_discarded() || !header.is_object() ||
      header.value("format", "") != "ardvale-owner-recording-v1") {
    return fail(Error::New(path + " is neither a capture file nor a protocol trace"));
  }
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t number = 2; std::getline(in, line); ++number) {
    auto frame = nlohmann::json::parse(line, nullptr, false);
    const auto* payload = frame.is_object() && frame.contains("payload") && frame["payload"].is_string()
                              ? frame["payload"].get_ptr<const std::string*>()
                              : nullptr;
    auto bytes = payload ? crypto::base64Decode(*payload, true) : std::nullopt;
    if (!bytes) {
      return fail(Error::New(path + ": line " + std::to_string(number) + " is not a trace frame"));
    }
    payloads.push_back(std::move(*bytes));
  }
  return payloads;
}

}  // namespace

int decodeFile(const std::string& path, std::ostream& out, std::ostream& err) {
  decoder::Decoder decoder([&out](const decoder::Event& event) {
    out << event.toJSON() << "\n";
    return Error();
  });
  auto report = [&err](std::size_t index, const Error& e) {
    if (e) err << "payload " << index << ": " << e.message() << "\n";
  };

  if (isCaptureFile(path)) {
    auto packets = capture::readCaptureFile(path, capture::kDefaultGamePort);
    if (!packets) {
      err << "ardvale-cli: " << packets.error().message() << "\n";
      return 1;
    }
    for (std::size_t i = 0; i < packets->size(); ++i) {
      report(i, capture::process((*packets)[i], nullptr, decoder));
    }
  } else {
    auto payloads = readTrace(path);
    if (!payloads) {
      err << "ardvale-cli: " << payloads.error().message() << "\n";
      return 1;
    }
    for (std::size_t i = 0; i < payloads->size(); ++i) report(i, decoder.Feed((*payloads)[i]).err);
  }
  out.flush();
  printStats(decoder.stats(), err);
  return 0;
}

}  // namespace ardvale::cli
