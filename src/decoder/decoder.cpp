/*
 * Passes datagrams to the Photon parser, whose callbacks sort requests and responses by operation
 * code and turn the useful ones into Events for the handler. Location messages only update
 * location_, which later market batches write into their orders, so datagrams must be fed in the
 * order they arrived. The callbacks return nothing, so they leave errors in lastErr_, which Feed
 * clears beforehand and returns afterwards. The region is learnt apart from this, from server
 * addresses, and its errors go straight back to the caller.
 */
#include "decoder/decoder.h"

#include <cstring>

#include <fmt/format.h>

#include "decoder/market_order.h"
#include "decoder/region.h"
#include "decoder/value_json.h"

namespace ardvale::decoder {
namespace {

constexpr std::uint8_t kCodeParameter = 253;
constexpr std::uint16_t kChangeLocation = 17;   // request: parameter 0 is the location
constexpr std::uint16_t kJoinLocation = 2;      // response: parameter 8 is the location
constexpr std::uint16_t kMarketOffers = 81;
constexpr std::uint16_t kMarketRequests = 82;
constexpr std::uint16_t kFirstBankOperation = 516;
constexpr std::uint16_t kLastBankOperation = 523;

// Indexed by code minus kFirstBankOperation, so the entries must stay in code order and fill the
// range: 518 gives index 2, "AssetOverviewTabContent".
constexpr const char* kBankOperationNames[] = {
    "AssetOverview",           "AssetOverviewTabs",
    "AssetOverviewTabContent", "AssetOverviewUnfreezeCache",
    "AssetOverviewSearch",     "AssetOverviewSearchTabs",
    "AssetOverviewSearchTabContent", "AssetOverviewRecoverPlayerVault",
};

// Parameter 253, when it holds an integer, overrides the code byte.
std::uint16_t effectiveCode(std::uint8_t code, const photon::ParameterTable& parameters) {
  if (const photon::Value* v = parameters.find(kCodeParameter)) {
    // A byte cannot hold codes such as 516. Only the low 16 bits count: 65553 is taken as 17.
    if (auto n = v->integer()) return static_cast<std::uint16_t>(*n & 0xFFFF);
  }
  return code;
}

}  // namespace

const Error& errEncryptedPayload() {
  static const Error err = Error::New("Photon payload is encrypted");
  return err;
}

Decoder::Decoder(Handler handler, photon::PhotonParser::MonotonicClock clock)
    : parser_(std::move(clock)), handler_(std::move(handler)) {
  parser_.OnRequest = [this](std::uint8_t code, const photon::ParameterTable& p) {
    onRequest(code, p);
  };
  parser_.OnResponse = [this](std::uint8_t code, std::int16_t, const std::string&,
                              const photon::ParameterTable& p) { onResponse(code, p); };
  // Events carry nothing the decoder uses; without a listener the parser
  // skips them unread.
  parser_.OnEncrypted = [this] {
    ++stats_.EncryptedMessages;
    setError(errEncryptedPayload());
  };
}

Decoder::FeedResult Decoder::Feed(std::span<const std::uint8_t> payload) {
  lastErr_ = Error();
  ++stats_.Packets;
  bool ok = parser_.ReceivePacket(payload);
  if (!ok) ++stats_.InvalidPackets;
  // A datagram can be ok and still carry an error, as when the handler refuses an event.
  return {ok, lastErr_};
}

Error Decoder::ObserveServerIP(std::string_view address) {
  lastServerIPv4_ = 0;  // the region may change here: the next address is looked at again
  return observeRegion(RegionFromServerIP(address));
}

Error Decoder::ObserveServerIPv4(const std::uint8_t (&address)[4]) {
  // Every packet of a session comes from the same server or two.
  std::uint32_t packed;
  std::memcpy(&packed, address, sizeof packed);
  // Until a region is known even a repeated address is looked up; after that a repeat ends here,
  // whether or not it gave a region.
  if (packed == lastServerIPv4_ && !region_.empty()) return Error();
  lastServerIPv4_ = packed;
  return observeRegion(regionFromIPv4(address));
}

Error Decoder::observeRegion(std::string_view region) {
  if (region.empty() || region == region_) return Error();
  // Stored before the handler runs, so a region whose event is refused is not announced again
  // while it stays the same.
  region_ = std::string(region);
  Event event;
  event.Kind = EventKind::RegionDetected;
  event.Region = region_;
  return emit(event);
}

void Decoder::onRequest(std::uint8_t code, const photon::ParameterTable& parameters) {
  if (effectiveCode(code, parameters) != kChangeLocation) return;
  const photon::Value* location = parameters.find(0);
  if (location && location->text()) location_ = normalizeLocation(*location->text());
}

void Decoder::onResponse(std::uint8_t code, const photon::ParameterTable& parameters) {
  // A string array in parameter 0 is taken as a market listing whatever the code, so this test
  // comes first.
  if (const photon::Value* first = parameters.find(0); first && first->textArray()) {
    market(*first->textArray());
    return;
  }
  std::uint16_t effective = effectiveCode(code, parameters);
  if (effective == kJoinLocation) {
    const photon::Value* location = parameters.find(8);
    if (location && location->text()) location_ = normalizeLocation(*location->text());
  } else if (effective == kMarketOffers || effective == kMarketRequests) {
    // A market answer without a list: nothing to take.
  } else if (effective >= kFirstBankOperation && effective <= kLastBankOperation) {
    bankCandidate(effective, parameters);
  } else {
    ++stats_.UnknownOperations;
  }
}

void Decoder::market(const std::vector<std::string>& orders) {
  if (orders.empty()) return;
  Event& event = marketEvent_;
  event.Kind = EventKind::MarketBatch;
  // Going from 50 orders to 10 frees the last 40 strings; the loop overwrites those that stay.
  event.MarketOrders.resize(orders.size());
  for (std::size_t i = 0; i < orders.size(); ++i) {
    // One bad order drops the whole batch: the handler is not called and the batch counters stay
    // as they were.
    if (Error err = rewriteMarketOrder(orders[i], location_, event.MarketOrders[i])) {
      setError(Error::WithCause(fmt::format("market order {}: {}", i, err.message()), err));
      return;
    }
  }
  if (Error err = emit(event)) {
    setError(err);
    return;
  }
  ++stats_.MarketBatches;
  stats_.MarketOrders += event.MarketOrders.size();
}

void Decoder::bankCandidate(std::uint16_t code, const photon::ParameterTable& parameters) {
  Event event;
  event.Kind = EventKind::BankOverviewCandidate;
  event.Operation = kBankOperationNames[code - kFirstBankOperation];
  for (const auto& [key, value] : parameters) {
    auto encoded = encodeValueJSON(value);
    if (!encoded) {
      setError(Error::WithCause(
          fmt::format("Bank Overview parameter {}: {}", key, encoded.error().message()),
          encoded.error()));
      return;
    }
    // Keys are sorted as text, so "10" comes before "2".
    event.Parameters.emplace(std::to_string(key), std::move(*encoded));
  }
  if (Error err = emit(event)) {
    setError(err);
    return;
  }
  ++stats_.BankCandidates;
}

// Without a handler an event counts as accepted, so the counters still grow.
Error Decoder::emit(const Event& event) { return handler_ ? handler_(event) : Error(); }

void Decoder::setError(Error err) {
  // The first error wins; later ones in the same datagram are dropped.
  if (!lastErr_) lastErr_ = std::move(err);
}

}  // namespace ardvale::decoder
