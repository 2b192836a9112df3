// Layouts read here, every field in the byte order of the file (pcap) or of
// the section (pcapng):
//
//   pcap header  : magic:4 major:2 minor:2 zone:4 sigfigs:4 snapLength:4 linkType:4
//   pcap record  : seconds:4 fraction:4 capturedLength:4 originalLength:4 data
//   pcapng block : type:4 length:4 body:(length - 12) length:4
//     section header (0x0A0D0D0A) : byteOrderMagic:4 major:2 minor:2 sectionLength:8 options
//     interface description (1)   : linkType:2 reserved:2 snapLength:4 options
//     packet, obsolete (2)        : interface:2 drops:2 tsHigh:4 tsLow:4 captured:4 original:4 data
//     simple packet (3)           : original:4 data
//     enhanced packet (6)         : interface:4 tsHigh:4 tsLow:4 captured:4 original:4 data
//   pcapng option: code:2 length:2 value, padded to 4 bytes
#include "capture/capture_file.h"

#include <fmt/format.h>
#include <pcap/dlt.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/path_text.h"

namespace ardvale::capture {
namespace {

constexpr std::uint32_t kPcapMicroseconds = 0xa1b2c3d4;
constexpr std::uint32_t kPcapNanoseconds = 0xa1b23c4d;
constexpr std::uint32_t kSectionHeader = 0x0a0d0d0a;  // the same in either byte order
constexpr std::uint32_t kByteOrderMagic = 0x1a2b3c4d;
constexpr std::uint32_t kInterfaceDescription = 1;
constexpr std::uint32_t kObsoletePacket = 2;
constexpr std::uint32_t kSimplePacket = 3;
constexpr std::uint32_t kEnhancedPacket = 6;
constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionTimestampResolution = 9;
constexpr std::uint16_t kOptionTimestampOffset = 14;
constexpr std::uint32_t kLinktypeRaw = 101;
constexpr std::size_t kPcapHeaderBytes = 24;
constexpr std::size_t kPcapRecordHeaderBytes = 16;
constexpr std::size_t kBlockFrameBytes = 12;  // type, length, trailing length

// Seconds either side of the epoch that the clock holds, with room for a
// fraction.
constexpr std::int64_t kClockSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() - 1;

__extension__ typedef unsigned __int128 Wide;

// Reads fields one after another in a given byte order. A read past the end
// yields zeros and marks the reader short, so that one check after a run of
// fields covers them all.
class Fields {
 public:
  Fields(std::span<const std::uint8_t> data, bool bigEndian) : data_(data), big_(bigEndian) {}

  std::uint16_t u16() { return static_cast<std::uint16_t>(number(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(number(4)); }
  std::uint64_t u64() { return number(8); }
  std::span<const std::uint8_t> bytes(std::size_t size) {
    if (size > data_.size() - at_) {
      short_ = true;
      at_ = data_.size();
      return {};
    }
    auto out = data_.subspan(at_, size);
    at_ += size;
    return out;
  }
  bool atEnd() const { return at_ == data_.size(); }
  bool isShort() const { return short_; }

 private:
  std::uint64_t number(std::size_t width) {
    const auto b = bytes(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v = (v << 8) | b[big_ ? i : b.size() - 1 - i];
    return v;
  }

  std::span<const std::uint8_t> data_;
  bool big_;
  std::size_t at_ = 0;
  bool short_ = false;
};

std::uint32_t u32At(std::span<const std::uint8_t> data, bool bigEndian) {
  return Fields(data, bigEndian).u32();
}

// Where a reader's bytes come from.
class Source {
 public:
  virtual ~Source() = default;
  // Up to `size` bytes into `into`; 0 at the end or after a failure.
  virtual std::size_t read(std::uint8_t* into, std::size_t size) = 0;
  // Why reading failed; no error at a plain end.
  const Error& failure() const { return failure_; }

 protected:
  Error failure_;
};

class FileSource final : public Source {
 public:
  explicit FileSource(std::ifstream file) : file_(std::move(file)) {}
  std::size_t read(std::uint8_t* into, std::size_t size) override {
    if (failure_) return 0;
    // The stream's buffer reports a failed read (a folder, a lost disk) by
    // throwing, whatever the stream's exception mask says.
    try {
      const auto got =
          file_.rdbuf()->sgetn(reinterpret_cast<char*>(into), static_cast<std::streamsize>(size));
      return got > 0 ? static_cast<std::size_t>(got) : 0;
    } catch (const std::ios_base::failure& e) {
      failure_ = Error::New(e.code().message());
    } catch (const std::exception& e) {
      failure_ = Error::New(e.what());
    }
    return 0;
  }

 private:
  std::ifstream file_;
};

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
  std::size_t read(std::uint8_t* into, std::size_t size) override {
    const std::size_t n = std::min(size, rest_.size());
    if (n > 0) std::memcpy(into, rest_.data(), n);
    rest_ = rest_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// The bytes ahead in the file, read a chunk at a time into one buffer: `fill`
// makes the next bytes available in one piece, `take` passes over them. Bytes
// once available stay in place until the next `fill`.
class Input {
 public:
  Input(std::unique_ptr<Source> source, std::size_t chunkBytes)
      : source_(std::move(source)), buffer_(std::max<std::size_t>(chunkBytes, 1)) {}

  // Whether `size` bytes lie ahead; false when the file ends (or fails) first.
  bool fill(std::size_t size) {
    if (end_ - begin_ >= size) return true;
    if (exhausted_) return false;
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    while (end_ < size) {
      // Grown for a record larger than a chunk only as its bytes arrive, so
      // that a length promising more than the file holds costs nothing.
      if (end_ == buffer_.size()) buffer_.resize(std::min(size, 2 * buffer_.size()));
      const std::size_t got = source_->read(buffer_.data() + end_, buffer_.size() - end_);
      if (got == 0) {
        exhausted_ = true;
        return false;
      }
      end_ += got;
    }
    return true;
  }
  // The next `size` bytes, after fill(size) said they are there.
  std::span<const std::uint8_t> peek(std::size_t size) const {
    return {buffer_.data() + begin_, size};
  }
  void take(std::size_t size) {
    begin_ += size;
    offset_ += size;
  }
  std::uint64_t offset() const { return offset_; }  // of the next byte in the file
  const Error& failure() const { return source_->failure(); }

 private:
  std::unique_ptr<Source> source_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;
  bool exhausted_ = false;
};

// Files name link types by their LINKTYPE_ value, which is libpcap's DLT_
// value but for a few old types; of those, raw IP is the one decoded here.
int dltOf(std::uint32_t linkType) {
  return linkType == kLinktypeRaw ? DLT_RAW : static_cast<int>(linkType);
}

SysTime clockTime(std::int64_t seconds, std::int64_t nanoseconds) {
  return SysTime{std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanoseconds})};
}

struct Interface {
  int linkType = 0;
  std::uint32_t snapLength = 0;  // 0: no limit
  std::uint64_t ticksPerSecond = 1'000'000;
  std::int64_t offsetSeconds = 0;
};

// A pcapng timestamp of `ticks` on `interface`; SysTime{} when the clock
// cannot hold it.
SysTime pcapngTime(std::uint64_t ticks, const Interface& interface) {
  const std::uint64_t seconds = ticks / interface.ticksPerSecond;
  const std::uint64_t rest = ticks % interface.ticksPerSecond;
  const auto nanoseconds =
      static_cast<std::int64_t>(Wide{rest} * 1'000'000'000u / interface.ticksPerSecond);
  if (seconds > static_cast<std::uint64_t>(kClockSeconds)) return SysTime{};
  const auto since = static_cast<std::int64_t>(seconds);
  const std::int64_t offset = interface.offsetSeconds;
  if (offset > 0 && since > kClockSeconds - offset) return SysTime{};
  if (offset < 0 && since + offset < -kClockSeconds) return SysTime{};
  return clockTime(since + offset, nanoseconds);
}

// The ticks per second that an if_tsresol value gives: a negative power of
// 10, or of 2 when the high bit is set.
Result<std::uint64_t> ticksPerSecond(std::uint8_t resolution) {
  const unsigned exponent = resolution & 0x7f;
  if (resolution & 0x80) {
    if (exponent > 63) return fail(Error::New(fmt::format("timestamp resolution 2^-{}", exponent)));
    return std::uint64_t{1} << exponent;
  }
  if (exponent > 19) return fail(Error::New(fmt::format("timestamp resolution 10^-{}", exponent)));
  std::uint64_t ticks = 1;
  for (unsigned i = 0; i < exponent; ++i) ticks *= 10;
  return ticks;
}

struct Block {
  std::uint32_t type;
  std::uint64_t at;  // where it starts in the file
  bool bigEndian;
  std::span<const std::uint8_t> body;
};

std::string blockName(std::uint32_t type) {
  switch (type) {
    case kSectionHeader:
      return "section header block";
    case kInterfaceDescription:
      return "interface description block";
    case kObsoletePacket:
      return "packet block";
    case kSimplePacket:
      return "simple packet block";
    case kEnhancedPacket:
      return "enhanced packet block";
    default:
      return fmt::format("block of type {:#x}", type);
  }
}

Error blockError(std::uint32_t type, std::uint64_t at, std::string_view what) {
  return Error::New(fmt::format("pcapng {} at byte {}: {}", blockName(type), at, what));
}

enum class Format { pcap, pcapng };

}  // namespace

struct CaptureFileReader::State {
  explicit State(Input in) : input(std::move(in)) {}

  Input input;
  Format format = Format::pcap;
  bool bigEndian = false;
  bool done = false;
  // A pcap file's
  int linkType = 0;
  std::uint32_t snapLength = 0;
  bool nanoseconds = false;
  bool lengthsSwapped = false;       // files before version 2.3
  bool lengthsMaybeSwapped = false;  // version 2.3
  // A pcapng section's
  std::vector<Interface> interfaces;

  // The error for a header that ends early: the read failure, if any.
  Error cutShort(std::string_view what) const {
    if (input.failure()) return input.failure();
    return Error::New(std::string(what));
  }

  Error readHeader() {
    if (!input.fill(4)) return cutShort("not a pcap or pcapng file");
    const std::uint32_t magic = u32At(input.peek(4), false);
    if (magic == kSectionHeader) {
      format = Format::pcapng;
      auto block = readBlock();
      if (!block) return block.error();
      if (!*block) return cutShort("pcapng section header block cut short");
      return startSection(**block);
    }
    const std::uint32_t swapped = u32At(input.peek(4), true);
    if (magic != kPcapMicroseconds && magic != kPcapNanoseconds && swapped != kPcapMicroseconds &&
        swapped != kPcapNanoseconds) {
      return Error::New("not a pcap or pcapng file");
    }
    bigEndian = swapped == kPcapMicroseconds || swapped == kPcapNanoseconds;
    nanoseconds = magic == kPcapNanoseconds || swapped == kPcapNanoseconds;
    if (!input.fill(kPcapHeaderBytes)) return cutShort("pcap file header cut short");
    Fields f(input.peek(kPcapHeaderBytes), bigEndian);
    f.u32();  // magic
    const std::uint16_t major = f.u16();
    const std::uint16_t minor = f.u16();
    f.u32();  // time zone, always 0 in practice
    f.u32();  // timestamp accuracy, likewise
    snapLength = f.u32();
    linkType = dltOf(f.u32() & 0xffff);  // the upper bits say how frames end, not their kind
    if (major != 2) return Error::New(fmt::format("unsupported pcap version {}.{}", major, minor));
    lengthsSwapped = minor < 3;
    lengthsMaybeSwapped = minor == 3;
    if (snapLength == 0 || snapLength > kMaxPcapRecordBytes) snapLength = kMaxPcapRecordBytes;
    input.take(kPcapHeaderBytes);
    return Error();
  }

  Result<std::optional<FilePacket>> nextPcap() {
    const std::uint64_t at = input.offset();
    if (!input.fill(kPcapRecordHeaderBytes)) return std::nullopt;
    Fields f(input.peek(kPcapRecordHeaderBytes), bigEndian);
    const std::uint32_t seconds = f.u32();
    const std::uint32_t fraction = f.u32();
    std::uint32_t captured = f.u32();
    const std::uint32_t original = f.u32();
    if (lengthsSwapped || (lengthsMaybeSwapped && captured > original)) captured = original;
    if (captured > kMaxPcapRecordBytes) {
      return fail(Error::New(
          fmt::format("pcap record at byte {}: captured length {} is over the limit of {} bytes",
                      at, captured, kMaxPcapRecordBytes)));
    }
    const std::size_t size = kPcapRecordHeaderBytes + captured;
    if (!input.fill(size)) return std::nullopt;
    // A record longer than the file's snapshot keeps only the snapshot, as
    // libpcap reads it.
    const auto bytes =
        input.peek(size).subspan(kPcapRecordHeaderBytes, std::min(captured, snapLength));
    input.take(size);
    const std::int64_t scale = nanoseconds ? 1 : 1'000;
    return FilePacket{linkType, clockTime(seconds, fraction * scale), bytes};
  }

  // The next block whole, its lengths checked; nothing where the file ends,
  // even in the middle of the block.
  Result<std::optional<Block>> readBlock() {
    const std::uint64_t at = input.offset();
    if (!input.fill(8)) return std::nullopt;
    const std::uint32_t type = u32At(input.peek(8), bigEndian);
    bool big = bigEndian;
    if (type == kSectionHeader) {  // a section names its byte order after the length
      if (!input.fill(12)) return std::nullopt;
      const auto order = input.peek(12).subspan(8);
      if (u32At(order, false) != kByteOrderMagic && u32At(order, true) != kByteOrderMagic) {
        return fail(blockError(type, at, "unknown byte-order magic"));
      }
      big = u32At(order, true) == kByteOrderMagic;
    }
    const std::uint32_t length = u32At(input.peek(8).subspan(4), big);
    if (length < kBlockFrameBytes) {
      return fail(
          blockError(type, at, fmt::format("length {} is below {}", length, kBlockFrameBytes)));
    }
    if (length % 4 != 0) {
      return fail(blockError(type, at, fmt::format("length {} is not a multiple of 4", length)));
    }
    if (length > kMaxPcapngBlockBytes) {
      return fail(blockError(
          type, at,
          fmt::format("length {} is over the limit of {} bytes", length, kMaxPcapngBlockBytes)));
    }
    if (!input.fill(length)) return std::nullopt;
    const auto whole = input.peek(length);
    const std::uint32_t trailing = u32At(whole.last(4), big);
    if (trailing != length) {
      return fail(blockError(
          type, at,
          fmt::format("trailing length {} differs from the leading {}", trailing, length)));
    }
    input.take(length);
    return Block{type, at, big, whole.subspan(8, length - kBlockFrameBytes)};
  }

  Result<std::optional<FilePacket>> nextPcapng() {
    for (;;) {
      auto block = readBlock();
      if (!block) return fail(block.error());
      if (!*block) return std::nullopt;
      const Block& b = **block;
      Error err;
      switch (b.type) {
        case kSectionHeader:
          err = startSection(b);
          break;
        case kInterfaceDescription:
          err = addInterface(b);
          break;
        case kEnhancedPacket:
        case kObsoletePacket:
        case kSimplePacket:
          return packetOf(b);
        default:
          break;  // statistics, name resolution, custom blocks, ...
      }
      if (err) return fail(err);
    }
  }

  Error startSection(const Block& b) {
    Fields f(b.body, b.bigEndian);
    f.u32();  // byte-order magic, read with the block
    const std::uint16_t major = f.u16();
    const std::uint16_t minor = f.u16();
    f.u64();  // section length, often unknown
    if (f.isShort()) return blockError(b.type, b.at, "too short for its fields");
    if (major != 1) {
      return blockError(b.type, b.at,
                        fmt::format("unsupported pcapng version {}.{}", major, minor));
    }
    bigEndian = b.bigEndian;
    interfaces.clear();  // each section numbers its interfaces anew
    return Error();
  }

  Error addInterface(const Block& b) {
    Fields f(b.body, b.bigEndian);
    Interface interface;
    interface.linkType = dltOf(f.u16());
    f.u16();  // reserved
    interface.snapLength = f.u32();
    if (f.isShort()) return blockError(b.type, b.at, "too short for its fields");
    if (interfaces.size() == kMaxPcapngInterfaces) {
      return blockError(
          b.type, b.at,
          fmt::format("more than {} interfaces in one section", kMaxPcapngInterfaces));
    }
    while (!f.atEnd()) {
      const std::uint16_t code = f.u16();
      const std::uint16_t length = f.u16();
      const auto value = f.bytes(length);
      f.bytes((4 - length % 4) % 4);
      if (f.isShort()) return blockError(b.type, b.at, "an option runs past the end of the block");
      if (code == kOptionEnd) break;
      if (code == kOptionTimestampResolution && length >= 1) {
        auto ticks = ticksPerSecond(value[0]);
        if (!ticks) return blockError(b.type, b.at, "unsupported " + ticks.error().message());
        interface.ticksPerSecond = *ticks;
      }
      if (code == kOptionTimestampOffset && length == 8) {
        interface.offsetSeconds = static_cast<std::int64_t>(Fields(value, b.bigEndian).u64());
      }
    }
    interfaces.push_back(interface);
    return Error();
  }

  Result<std::optional<FilePacket>> packetOf(const Block& b) {
    Fields f(b.body, b.bigEndian);
    std::uint32_t interfaceId = 0;
    std::uint64_t ticks = 0;
    std::uint32_t captured = 0;
    if (b.type == kSimplePacket) {
      captured = f.u32();  // the original length; the snapshot may cut it below
    } else {
      if (b.type == kObsoletePacket) {
        interfaceId = f.u16();
        f.u16();  // drops
      } else {
        interfaceId = f.u32();
      }
      const std::uint64_t high = f.u32();
      ticks = (high << 32) | f.u32();
      captured = f.u32();
      f.u32();  // original length
    }
    if (f.isShort()) return fail(blockError(b.type, b.at, "too short for its fields"));
    if (interfaceId >= interfaces.size()) {
      return fail(blockError(b.type, b.at,
                             fmt::format("packet of interface {}, but the section describes {}",
                                         interfaceId, interfaces.size())));
    }
    const Interface& interface = interfaces[interfaceId];
    if (b.type == kSimplePacket && interface.snapLength != 0) {
      captured = std::min(captured, interface.snapLength);
    }
    const auto bytes = f.bytes(captured);
    if (f.isShort()) {
      return fail(
          blockError(b.type, b.at,
                     fmt::format("captured length {} runs past the end of the block", captured)));
    }
    // A simple packet has no timestamp.
    const SysTime when = b.type == kSimplePacket ? SysTime{} : pcapngTime(ticks, interface);
    return FilePacket{interface.linkType, when, bytes};
  }
};

CaptureFileReader::CaptureFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
CaptureFileReader::CaptureFileReader(CaptureFileReader&&) noexcept = default;
CaptureFileReader& CaptureFileReader::operator=(CaptureFileReader&&) noexcept = default;
CaptureFileReader::~CaptureFileReader() = default;

Result<CaptureFileReader> CaptureFileReader::open(const std::string& utf8Path) {
  std::ifstream file;
  errno = 0;
  file.open(platform::pathFromUtf8(utf8Path), std::ios::binary);
  if (!file.is_open()) {
    const int cause = errno;
    return fail(Error::New(utf8Path + ": " +
                           (cause ? std::generic_category().message(cause) : "cannot be opened")));
  }
  auto state = std::make_unique<State>(
      Input(std::make_unique<FileSource>(std::move(file)), kCaptureFileChunkBytes));
  if (Error err = state->readHeader()) return fail(Error::New(utf8Path + ": " + err.message()));
  return CaptureFileReader(std::move(state));
}

Result<CaptureFileReader> CaptureFileReader::fromBytes(std::span<const std::uint8_t> bytes,
                                                       std::size_t chunkBytes) {
  auto state = std::make_unique<State>(Input(std::make_unique<MemorySource>(bytes), chunkBytes));
  if (Error err = state->readHeader()) return fail(err);
  return CaptureFileReader(std::move(state));
}

Result<std::optional<FilePacket>> CaptureFileReader::next() {
  if (state_->done) return std::nullopt;
  auto packet = state_->format == Format::pcap ? state_->nextPcap() : state_->nextPcapng();
  if (packet && *packet) return packet;
  state_->done = true;
  if (packet && state_->input.failure()) return fail(state_->input.failure());
  return packet;
}

}  // namespace ardvale::capture
