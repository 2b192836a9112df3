// The messages between the page and the program that hosts it, as JSON texts
// a host carries whole (WebView2's web messages; a socket between two
// programs): the page's calls, their replies and rejections, and events.
//
//   call      {"id": 7, "bridge": "9f3c…", "name": "Snapshot", "args": "[]"}
//                                                            page → program
//   reply     {"id": 7, "bridge": "9f3c…", "ok": true, "result": <JSON>}
//                                                            program → page
//   rejection {"id": 7, "bridge": "9f3c…", "ok": false, "error": "<text>"}
//                                                            program → page
//   event     {"event": "companion:state", "data": <JSON>}   program → page
//
// Each document's bridge numbers its calls from 1 and picks a random bridge
// id when it is made; a reply echoes both, and a bridge takes only replies
// with its own id, so that an answer to an earlier document's call never
// settles a call of the document after it. A call's arguments stay JSON
// text: the page's operation table reads and checks them. Everything
// arriving from the page is checked here first.
//
// Over a byte stream each message is a frame: its length as four bytes, most
// significant first, then the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardvale::shell {

// The largest call message accepted: the page's largest argument (a
// configuration) is far below it.
inline constexpr std::size_t kMaxCallMessageBytes = 1 << 20;
// Longer than any operation's name.
inline constexpr std::size_t kMaxOperationNameBytes = 64;
// A bridge id: 8 to 64 characters of the base64url alphabet (A-Z, a-z, 0-9,
// '-', '_'); the page's bridges write 24 hexadecimal digits.
inline constexpr std::size_t kMinBridgeIdChars = 8;
inline constexpr std::size_t kMaxBridgeIdChars = 64;

// How deep the JSON of a message, or a call's arguments, may nest. The
// deepest the page writes is a configuration's arguments, four levels
// (array, object, list, entry); 64 leaves ample room for what the page may
// come to send, while a parser's cost for each level stays bounded.
inline constexpr int kMaxJsonDepth = 64;

// Whether the JSON text `json` opens more than `most` arrays and objects
// inside one another, counted without parsing (brackets inside strings do
// not count), so that a frame of nothing but '[' is refused before a parser
// spends memory on each level.
bool nestsDeeperThan(std::string_view json, int most = kMaxJsonDepth);

struct pageCall {
  std::uint64_t id = 0;  // chosen by the page, 1 to 2^53 - 1, echoed in the reply
  std::string bridge;    // the calling document's bridge id, echoed in the reply
  std::string name;
  std::string args;  // a JSON text: the call's arguments as an array
};

// Where a refused call's rejection goes.
struct refusedCall {
  std::uint64_t id = 0;
  std::string bridge;  // "" when it could not be read
};

// A call message from the page. An error for anything else: not JSON, not
// an object, nested deeper than kMaxJsonDepth (the message or its
// arguments), a missing, fractional or out-of-range id, a missing or
// malformed bridge id, a name that is empty or too long, arguments that are
// not a string, or a message larger than
// `maxBytes`. The page's own text is held to kMaxCallMessageBytes; a call
// passed on by the window program was checked there, and its re-encoding
// (each '<' written as six bytes) may be longer, so it is held only to the
// frame's limit.
Result<pageCall> parseCall(std::string_view message, std::size_t maxBytes = kMaxCallMessageBytes);

// The id of a call message parseCall refused, where one can be read, and its
// bridge id where that can be read too: the page's bridge writes them first
// ({"id":N,"bridge":"…",...}), so a call too large to parse still has them
// read, and its caller hears the refusal instead of waiting. A rejection
// without a bridge id reaches no page's bridge.
std::optional<refusedCall> refusedCallOf(std::string_view message);

// `call` as the page sends it.
std::string callMessage(const pageCall& call);

// The answer to call `id` of bridge `bridge` (left out when ""): a reply
// with `result` (the operation's JSON text, "null" when it has none), or a
// rejection with the error's text.
std::string replyMessage(std::uint64_t id, std::string_view bridge,
                         const Result<std::string>& result);

// An event with its one JSON argument.
std::string eventMessage(std::string_view event, std::string_view json);

// The largest frame either side sends or accepts: far above the whole state
// an event carries, far below what would strain the program's memory.
inline constexpr std::size_t kMaxFrameBytes = 16 << 20;

// `message` as one frame; `message` is at most kMaxFrameBytes.
std::string frameMessage(std::string_view message);

// Cuts a byte stream into the messages of its frames, however the stream's
// reads split them.
class frameReader {
 public:
  // Takes the next bytes of the stream and returns the messages it
  // completed, in order. An error, and nothing more read, from a frame
  // announced larger than kMaxFrameBytes on.
  Result<std::vector<std::string>> feed(std::string_view bytes);

  // Bytes of an unfinished frame held.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool broken_ = false;
};

}  // namespace ardvale::shell
