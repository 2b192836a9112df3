// The program's own reader of capture files: classic pcap (either byte order,
// microsecond or nanosecond timestamps) and pcapng (several sections, several
// interfaces each). Replays use it on every system, so they need no libpcap.
// Everything in a file is outside input: every length is checked before use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "capture/recorder.h"

namespace ardvale::capture {

// Bytes read from a file at once; the buffer grows past this only for a
// record or block that is larger.
inline constexpr std::size_t kCaptureFileChunkBytes = 256u << 10;
// The most captured bytes one pcap record may hold (snapshots are 65,536 here).
inline constexpr std::size_t kMaxPcapRecordBytes = 256u << 10;
// The largest pcapng block read, packet or not.
inline constexpr std::size_t kMaxPcapngBlockBytes = 16u << 20;
// The most interfaces one pcapng section may describe.
inline constexpr std::size_t kMaxPcapngInterfaces = 65'536;

struct FilePacket {
  int linkType = 0;   // libpcap's DLT_ value, as decodeFrame takes it
  SysTime timestamp;  // SysTime{} when the file gives none or the clock cannot hold it
  std::span<const std::uint8_t> bytes;  // the captured bytes, valid until the next read
};

class CaptureFileReader {
 public:
  // Opens the file at `utf8Path` and reads its header.
  static Result<CaptureFileReader> open(const std::string& utf8Path);
  // Reads a capture file held in memory, which must outlive the reader,
  // through the same buffering as a file, `chunkBytes` at a time.
  static Result<CaptureFileReader> fromBytes(std::span<const std::uint8_t> bytes,
                                             std::size_t chunkBytes = kCaptureFileChunkBytes);

  CaptureFileReader(CaptureFileReader&&) noexcept;
  CaptureFileReader& operator=(CaptureFileReader&&) noexcept;
  ~CaptureFileReader();

  // The next packet, or nothing at the end of the file. A last record cut
  // short by the end of the file ends it without error. After an error or
  // the end, every further call gives nothing.
  Result<std::optional<FilePacket>> next();

 private:
  struct State;
  explicit CaptureFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ardvale::capture
