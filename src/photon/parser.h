// The Photon packet layer: walks the commands of one datagram, reassembles
// fragmented messages and hands each complete message to its callback. It
// never answers or sends anything.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "photon/deserializer.h"
#include "photon/value.h"

namespace ardvale::photon {

inline constexpr std::size_t kMinDatagram = 12;
inline constexpr std::size_t kMaxDatagram = 65'536;
inline constexpr std::uint32_t kMaxMessageLength = 8u << 20;   // 8 MiB
inline constexpr std::uint32_t kMaxFragments = 4'096;
inline constexpr std::size_t kMaxPendingPackages = 8;
inline constexpr std::size_t kMaxPendingBytes = 16u << 20;    // 16 MiB
inline constexpr std::chrono::seconds kFragmentExpiry{30};

class PhotonParser {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // `now` tells the time on a monotonic clock; tests drive their own.
  explicit PhotonParser(MonotonicClock now = &std::chrono::steady_clock::now);

  std::function<void(std::uint8_t code, const ParameterTable& parameters)> OnRequest;
  std::function<void(std::uint8_t code, std::int16_t returnCode, const std::string& debugMessage,
                     const ParameterTable& parameters)>
      OnResponse;
  // May be left empty: events are then not read at all.
  std::function<void(std::uint8_t code, const ParameterTable& parameters)> OnEvent;
  std::function<void()> OnEncrypted;

  // True when the header was sound and every announced command could be
  // walked. Callbacks run inside this call, in the order messages complete.
  // All messages completed by one call share one value budget.
  bool ReceivePacket(std::span<const std::uint8_t> payload);

  std::size_t pendingPackages() const { return pendingSegments_.size(); }
  std::size_t pendingBytes() const { return pendingBytes_; }

 private:
  struct fragmentRange {
    std::size_t start;
    std::size_t end;
  };
  struct segmentedPackage {
    std::uint32_t totalLength = 0;
    std::size_t bytesWritten = 0;
    std::vector<std::uint8_t> payload;
    std::uint32_t fragmentCount = 0;
    std::map<std::uint32_t, fragmentRange> fragments;
    std::chrono::steady_clock::time_point createdAt;
  };

  // Next position and whether the command could be walked.
  struct Step {
    std::size_t next;
    bool ok;
  };
  Step handleCommand(std::span<const std::uint8_t> datagram, std::size_t position);
  void handleSendReliable(std::span<const std::uint8_t> message);
  void handleSendFragment(std::span<const std::uint8_t> command);
  // A cursor over the next message's body; it reads text arrays into the
  // strings of the last message's.
  Cursor messageCursor(std::span<const std::uint8_t> body);
  void dispatchRequest(std::span<const std::uint8_t> body);
  void dispatchResponse(std::span<const std::uint8_t> body);
  void dispatchEvent(std::span<const std::uint8_t> body);
  static bool contiguous(const std::map<std::uint32_t, fragmentRange>& fragments,
                         std::size_t totalLength);
  void expireSegments(std::chrono::steady_clock::time_point now);
  void discardSegment(std::map<std::uint32_t, segmentedPackage>::iterator it);
  void clearSegments();

  MonotonicClock now_;
  ValueBudget budget_;    // of the datagram being walked
  ParameterTable table_;  // the message being handed out; reused for the next
  std::vector<std::string> spareTexts_;  // a text array's strings, kept for the next
  std::map<std::uint32_t, segmentedPackage> pendingSegments_;
  std::size_t pendingBytes_ = 0;
};

}  // namespace ardvale::photon
