// Datagram layout (big-endian headers):
//
//   0  peer id:2  flags:1 (1 = encrypted)  commandCount:1  timestamp:4  challenge:4
//   12 command*  : type:1 channel/flags/reserved:3 length:4 (incl. header) seq:4 body
//        type 6  : message
//        type 7  : unreliableSeq:4 message
//        type 8  : startSeq:4 count:4 number:4 totalLength:4 offset:4 data
//   message      : signal:1 type:1 body   (2 request, 3/7 response, 4 event, 0x83 encrypted)
//   response body: code:1 returnCode:2 (little-endian) [debug value] parameter table
#include "photon/parser.h"

#include <algorithm>
#include <cstring>

#include "photon/byte_reader.h"
#include "photon/deserializer.h"

namespace ardvale::photon {
namespace {

constexpr std::size_t kHeaderSize = 12;
// A command's length field counts these 12 bytes as well, so the body is shorter than the field
// says.
constexpr std::size_t kCommandHeaderSize = 12;
// Five 4-byte fields, which handleSendFragment reads at offsets 0 to 16.
constexpr std::size_t kFragmentHeaderSize = 20;

constexpr std::uint8_t kSendReliable = 6;
constexpr std::uint8_t kSendUnreliable = 7;
constexpr std::uint8_t kSendFragment = 8;

constexpr std::uint8_t kOperationRequest = 2;
constexpr std::uint8_t kOperationResponse = 3;
constexpr std::uint8_t kEvent = 4;
constexpr std::uint8_t kInternalOperationResponse = 7;
constexpr std::uint8_t kEncryptedResponse = 0x83;

}  // namespace

PhotonParser::PhotonParser(MonotonicClock now) : now_(std::move(now)) {}

// Walks the commands in order and stops at the first that cannot be walked. Messages already
// handed out by earlier commands stay delivered, so false does not mean that no callback ran.
bool PhotonParser::ReceivePacket(std::span<const std::uint8_t> payload) {
  // The minimum equals the 12-byte header, which makes the fixed indexes below valid.
  if (payload.size() < kMinDatagram || payload.size() > kMaxDatagram) return false;
  if (!pendingSegments_.empty()) expireSegments(now_());  // reads the clock only when it matters
  budget_ = ValueBudget();
  if (payload[2] == 1) {
    if (OnEncrypted) OnEncrypted();
    return false;
  }
  std::size_t commandCount = payload[3];
  std::size_t position = kHeaderSize;
  for (std::size_t i = 0; i < commandCount; ++i) {
    Step step = handleCommand(payload, position);
    if (!step.ok) return false;
    position = step.next;
  }
  return true;
}

PhotonParser::Step PhotonParser::handleCommand(std::span<const std::uint8_t> d,
                                               std::size_t position) {
  // The first test keeps the unsigned subtraction in the second from wrapping round.
  if (position > d.size() || d.size() - position < kCommandHeaderSize) return {position, false};
  std::uint8_t type = d[position];
  std::uint32_t length = beU32At(d, position + 4);
  std::size_t bodyStart = position + kCommandHeaderSize;
  // A length of 20 means 8 body bytes. Anything under 12 would wrap the subtraction and could
  // leave the next position inside this header.
  if (length < kCommandHeaderSize || d.size() - bodyStart < length - kCommandHeaderSize) {
    return {bodyStart, false};
  }
  std::size_t next = position + length;
  auto body = d.subspan(bodyStart, length - kCommandHeaderSize);
  switch (type) {
    case kSendReliable: handleSendReliable(body); break;
    case kSendUnreliable:
      if (body.size() < 4) return {next, false};
      handleSendReliable(body.subspan(4));
      break;
    case kSendFragment: handleSendFragment(body); break;
    // Other command types are skipped by their length and still count as walked.
    default: break;
  }
  return {next, true};
}

// Takes a complete message from any of the three command types, reassembled ones included. The
// signal byte is not checked; the second byte selects the dispatcher.
void PhotonParser::handleSendReliable(std::span<const std::uint8_t> message) {
  if (message.size() < 2) return;
  std::uint8_t messageType = message[1];
  if (messageType == kEncryptedResponse) {
    if (OnEncrypted) OnEncrypted();
    return;
  }
  auto body = message.subspan(2);
  switch (messageType) {
    case kOperationRequest: dispatchRequest(body); break;
    case kOperationResponse:
    case kInternalOperationResponse: dispatchResponse(body); break;
    case kEvent: dispatchEvent(body); break;
    default: break;
  }
}

// Call this before `table_` is filled, since it empties the table. Cursor cannot be copied, so the
// returned object is built directly in the caller's variable. It borrows `body`, `budget_` and
// `spareTexts_`.
Cursor PhotonParser::messageCursor(std::span<const std::uint8_t> body) {
  // The last message is done with: its text array's strings serve the next.
  table_.clearKeepingTexts(spareTexts_);
  return Cursor(body, budget_, &spareTexts_);
}

void PhotonParser::dispatchRequest(std::span<const std::uint8_t> body) {
  if (body.empty()) return;
  Cursor cursor = messageCursor(body.subspan(1));
  readParameterTable(cursor, table_);
  // `table_` is lent for the length of the call: the next message overwrites it, so a callback
  // must copy what it wants to keep.
  if (OnRequest) OnRequest(body[0], table_);
}

void PhotonParser::dispatchEvent(std::span<const std::uint8_t> body) {
  // Events are most of a play session's traffic: nobody listening, nothing read.
  if (body.empty() || !OnEvent) return;
  Cursor cursor = messageCursor(body.subspan(1));
  readParameterTable(cursor, table_);
  if (OnEvent) OnEvent(body[0], table_);
}

void PhotonParser::dispatchResponse(std::span<const std::uint8_t> body) {
  if (body.size() < 3) return;
  std::uint8_t code = body[0];
  // Little-endian, unlike the packet headers: bytes FE FF give 0xFFFE, which is -2.
  auto returnCode = static_cast<std::int16_t>(body[1] | (body[2] << 8));
  Cursor cursor = messageCursor(body.subspan(3));
  std::string debugMessage;
  if (!cursor.reader.atEnd()) {
    Value debug = deserialize(cursor, cursor.reader.u8());
    if (debug.textArray()) {
      // Some responses put their list where the debug message would be.
      ParameterTable table;
      // The list is handed out as parameter 0 with an empty debug message, and the rest of the
      // body is not read. Afterwards its strings go back to `spareTexts_` for the next message.
      table.set(0, std::move(debug));
      if (OnResponse) OnResponse(code, returnCode, std::string(), table);
      table.clearKeepingTexts(spareTexts_);
      return;
    }
    if (const auto* text = debug.text()) debugMessage = *text;
  }
  readParameterTable(cursor, table_);
  if (OnResponse) OnResponse(code, returnCode, debugMessage, table_);
}

void PhotonParser::handleSendFragment(std::span<const std::uint8_t> command) {
  if (command.size() < kFragmentHeaderSize) return;
  std::uint32_t startSequence = beU32At(command, 0);
  std::uint32_t fragmentCount = beU32At(command, 4);
  std::uint32_t fragmentNumber = beU32At(command, 8);
  std::uint32_t totalLength = beU32At(command, 12);
  std::uint32_t offset = beU32At(command, 16);
  auto data = command.subspan(kFragmentHeaderSize);
  std::size_t d = data.size();

  // `offset > totalLength` has to be tested before the subtraction, which would otherwise wrap and
  // let a write past the buffer through.
  if (totalLength == 0 || totalLength > kMaxMessageLength || fragmentCount == 0 ||
      fragmentCount > kMaxFragments || fragmentNumber >= fragmentCount || offset > totalLength ||
      d > totalLength - offset) {
    return;
  }

  auto it = pendingSegments_.find(startSequence);
  if (it != pendingSegments_.end()) {
    // Fragments of one package must agree on length and count. On a mismatch the package is
    // dropped together with the fragment that disagrees.
    if (it->second.totalLength != totalLength || it->second.fragmentCount != fragmentCount) {
      discardSegment(it);
      return;
    }
  } else {
    // A ninth package, or one that would push the total past 16 MiB, drops everything pending. The
    // new one then always fits, as a message is at most 8 MiB.
    if (pendingSegments_.size() >= kMaxPendingPackages ||
        pendingBytes_ + totalLength > kMaxPendingBytes) {
      clearSegments();
    }
    // The buffer gets its full length at the first fragment, so fragments can arrive in any order
    // and be copied straight to their offset.
    segmentedPackage package;
    package.totalLength = totalLength;
    package.payload.assign(totalLength, 0);
    package.fragmentCount = fragmentCount;
    package.createdAt = now_();
    it = pendingSegments_.emplace(startSequence, std::move(package)).first;
    pendingBytes_ += totalLength;
  }

  segmentedPackage& package = it->second;
  // A repeated fragment is ignored when range and bytes match what is stored, and discards the
  // package when they differ. The repeat must not reach the code below, which would count its
  // bytes twice.
  auto seen = package.fragments.find(fragmentNumber);
  if (seen != package.fragments.end()) {
    bool sameRange = seen->second.start == offset && seen->second.end == offset + d;
    bool sameBytes =
        sameRange && (d == 0 || std::memcmp(package.payload.data() + offset, data.data(), d) == 0);
    if (!sameBytes) discardSegment(it);
    return;
  }

  if (d > 0) std::memcpy(package.payload.data() + offset, data.data(), d);
  package.fragments.emplace(fragmentNumber, fragmentRange{offset, offset + d});
  package.bytesWritten += d;

  // Count and byte total alone do not prove completeness: for a length of 10, ranges 0-5 and 3-8
  // also add up to 10, yet they overlap and leave the end unwritten. contiguous() rejects that
  // case.
  if (package.fragments.size() == package.fragmentCount &&
      package.bytesWritten == package.totalLength &&
      contiguous(package.fragments, package.totalLength)) {
    // The payload is moved out first because discarding destroys the package. Discarding before
    // the dispatch means that callbacks already see the pending totals without it.
    std::vector<std::uint8_t> message = std::move(package.payload);
    discardSegment(it);
    handleSendReliable(message);
  }
}

// Sorts the ranges by start and checks that each begins where the one before ended: 0-4 and 4-10
// cover a length of 10.
bool PhotonParser::contiguous(const std::map<std::uint32_t, fragmentRange>& fragments,
                              std::size_t totalLength) {
  std::vector<fragmentRange> ranges;
  ranges.reserve(fragments.size());
  for (const auto& [number, range] : fragments) ranges.push_back(range);
  std::sort(ranges.begin(), ranges.end(),
            [](const fragmentRange& a, const fragmentRange& b) { return a.start < b.start; });
  std::size_t runningEnd = 0;
  for (const auto& range : ranges) {
    if (range.start != runningEnd || range.end < range.start) return false;
    runningEnd = range.end;
  }
  return runningEnd == totalLength;
}

void PhotonParser::expireSegments(std::chrono::steady_clock::time_point now) {
  for (auto it = pendingSegments_.begin(); it != pendingSegments_.end();) {
    // The successor is taken before the erase, which invalidates only the erased iterator. A
    // package exactly 30 seconds old is kept.
    auto next = std::next(it);
    if (now - it->second.createdAt > kFragmentExpiry) discardSegment(it);
    it = next;
  }
}

// Keeps `pendingBytes_` equal to the sum of the pending total lengths, so the subtraction comes
// before the erase. `it` is invalid afterwards.
void PhotonParser::discardSegment(std::map<std::uint32_t, segmentedPackage>::iterator it) {
  pendingBytes_ -= it->second.totalLength;
  pendingSegments_.erase(it);
}

void PhotonParser::clearSegments() {
  pendingSegments_.clear();
  pendingBytes_ = 0;
}

}  // namespace ardvale::photon
