// The game message decoder: gives meaning to the messages of one capture
// device. It follows the player's location, recognises market listings and
// Bank Overview operations, and learns the server region from addresses.
// Recognised messages leave as Events through the owner's handler.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "decoder/event.h"
#include "photon/parser.h"

namespace ardvale::decoder {

// "Photon payload is encrypted": recognisable through any wrapping.
const Error& errEncryptedPayload();

struct Stats {
  std::uint64_t Packets = 0;
  std::uint64_t InvalidPackets = 0;
  std::uint64_t UnknownOperations = 0;
  std::uint64_t EncryptedMessages = 0;
  std::uint64_t MarketBatches = 0;
  std::uint64_t MarketOrders = 0;
  std::uint64_t BankCandidates = 0;
};

class Decoder {
 public:
  using Handler = std::function<Error(const Event&)>;

  explicit Decoder(Handler handler,
                   photon::PhotonParser::MonotonicClock clock = &std::chrono::steady_clock::now);
  Decoder(const Decoder&) = delete;  // the parser's callbacks point here
  Decoder& operator=(const Decoder&) = delete;

  struct FeedResult {
    bool ok;    // the parser's verdict on the datagram
    Error err;  // the first error recorded while decoding it
  };
  FeedResult Feed(std::span<const std::uint8_t> payload);

  // Announces the region of a server address once, and again when it changes.
  Error ObserveServerIP(std::string_view address);
  // The same for an IPv4 address in network byte order, without any text.
  Error ObserveServerIPv4(const std::uint8_t (&address)[4]);

  const Stats& stats() const { return stats_; }
  const std::string& location() const { return location_; }
  const std::string& region() const { return region_; }

 private:
  Error observeRegion(std::string_view region);
  void onRequest(std::uint8_t code, const photon::ParameterTable& parameters);
  void onResponse(std::uint8_t code, const photon::ParameterTable& parameters);
  void market(const std::vector<std::string>& orders);
  void bankCandidate(std::uint16_t code, const photon::ParameterTable& parameters);
  Error emit(const Event& event);
  void setError(Error err);

  photon::PhotonParser parser_;
  Handler handler_;
  Error lastErr_;
  std::string location_;
  std::string region_;
  std::uint32_t lastServerIPv4_ = 0;  // of the last ObserveServerIPv4
  // The last market batch: its order strings keep their buffers for the
  // next batch, which then allocates nothing to rewrite its orders.
  Event marketEvent_;
  Stats stats_;
};

}  // namespace ardvale::decoder
