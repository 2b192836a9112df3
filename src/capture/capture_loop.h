// The capture loop: reads one capture device through libpcap with the
// game-port filter (or a capture file through the program's own reader,
// filtered the same way), keeps traffic to or from the game's server
// networks, and hands each payload to a Decoder and, when a trace is
// recorded, to the Recorder. It never sends or alters packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capture/frame.h"
#include "capture/recorder.h"
#include "decoder/decoder.h"

namespace ardvale::capture {

inline constexpr int kSnapshotLength = 65'536;
inline constexpr int kReadTimeoutMs = 10;
inline constexpr std::size_t kPacketQueueLength = 1'024;  // packets read ahead, about
inline constexpr int kBatchPackets = 128;                  // handed over at most at once
inline constexpr int kDefaultGamePort = 5056;

struct DeviceAddress {
  std::vector<std::uint8_t> IP;  // 4 bytes for IPv4, 16 for IPv6; empty when absent
  std::vector<std::uint8_t> Netmask;
  std::vector<std::uint8_t> Broadaddr;
  std::vector<std::uint8_t> P2P;
};

struct CaptureDevice {
  std::string Name;
  std::string Description;
  std::uint32_t Flags = 0;
  std::vector<DeviceAddress> Addresses;
};

// One packet as the reader queued it. A copy owns its bytes: its `frame`
// points into the copy's `data`, never into the original's.
struct CapturedPacket {
  CapturedPacket() = default;
  CapturedPacket(const CapturedPacket& other);
  CapturedPacket& operator=(const CapturedPacket& other);
  CapturedPacket(CapturedPacket&&) = default;  // the bytes move with their buffer
  CapturedPacket& operator=(CapturedPacket&&) = default;

  std::vector<std::uint8_t> data;  // the captured bytes; `frame` points into them
  Frame frame;
  SysTime timestamp;  // capture time; zero when none was given
};

// Every device libpcap can list.
Result<std::vector<CaptureDevice>> Devices();

// Captures live on `device` until `ctx` is cancelled (its cause is
// returned), the device stops delivering (no error), or handling a packet
// fails (that error).
Error Run(const Context& ctx, const std::string& device, int port, Recorder* recorder,
          decoder::Decoder* decoder);

// The same filtering and decoding over a capture file (pcap or pcapng), read
// on the caller's thread; the end of the file ends the run without error.
// libpcap is not needed for it.
Error RunReplay(const Context& ctx, const std::string& path, int port, Recorder* recorder,
                decoder::Decoder* decoder);

// The libpcap filter expression that keeps the game's packets on `port` for
// a handle of `linkType`.
std::string gamePortFilter(int linkType, int port);

// Handles one captured packet.
Error process(const CapturedPacket& packet, Recorder* recorder, decoder::Decoder& decoder);
Error process(const Frame& frame, SysTime timestamp, Recorder* recorder,
              decoder::Decoder& decoder);

// Reads a capture file packet by packet, filtered like a capture run, and
// hands each packet to `onPacket` before the next is read, so memory does not
// grow with the file (used by tools that need the packets themselves).
Error readCaptureFile(const std::string& path, int port,
                      const std::function<void(const CapturedPacket&)>& onPacket);

}  // namespace ardvale::capture
