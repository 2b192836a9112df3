// A single pass over a market order's text that writes it back in the
// program's compact form (members sorted by key bytes, numbers as shortest
// doubles, the writer's escapes) without building a tree of the order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ardvale::decoder {

// The JSON text that an order's "LocationId" gets from the player's location:
// a number for a decimal 64-bit integer, else a string; empty for no location.
std::string locationValue(std::string_view location);

// Keeps its buffers between orders, so that one scanner per thread rewrites
// orders without allocating beyond the output, and the last order's shape:
// the orders of a batch share their keys, which then need neither decoding
// nor sorting.
class OrderScanner {
 public:
  // Writes `order` rewritten into `out`, with "LocationId" set to
  // `locationJson` where the order has no location of its own (nothing is set
  // when `locationJson` is empty). Returns false for every text that is not a
  // JSON object within the nesting limit, for a number beyond the range of a
  // double, and for an order over 64 MiB; `out` is then unspecified.
  bool rewrite(std::string_view order, std::string_view locationJson, std::string& out);

 private:
  enum class Kind { Other, Number, String };
  enum class Read { Done, Refused, OtherKeys };
  // A rewritten value: as it stands in the input, or written to the buffer
  // of the object or array that holds it.
  struct Slice {
    std::uint32_t at, length;
    bool inInput;
  };
  struct Member {
    Slice value;
    bool keepsLocation;                // the order's own "LocationId", kept as it is
    std::uint32_t keyAt, keyLength;    // decoded key in keys_
    std::uint32_t glueAt, glueLength;  // ',' + the key as the writer quotes it + ':'
    // The member's lead, the text before its value in the input: from the
    // end of the last value (or the brace and blanks) on, key and colon.
    std::uint32_t leadAt, leadLength;
  };
  // How an object is written out: its members in ascending byte order of
  // their keys, only the last of equal keys, each after its glue.
  struct Shape {
    struct Placed {
      std::uint32_t member;  // counted from the object's first member in reading order
      std::uint32_t glueAt, glueLength;
    };
    std::vector<Placed> placed;
    std::string glue;
    // For the order itself: where the location goes (before the first key not
    // below "LocationId") and whether the member placed there has that key.
    std::size_t locationSlot = 0;
    bool slotHasLocation = false;
    // The members' leads, in reading order, which the next object's are
    // compared with.
    std::string leads;
    std::vector<std::uint32_t> leadEnds;
  };

  bool order();
  Read membersLikeLastOrder();
  bool value(std::string& out, int depth, Kind& kind);
  Slice valueSlice(std::size_t inputAt, const std::string& out, std::size_t outAt) const;
  bool object(std::string& out, int depth);
  bool array(std::string& out, int depth);
  bool text();
  bool decodeText(std::size_t start);
  bool escape();
  bool number(std::string& out);
  bool literal(std::string_view word);
  void skipSpace();
  void skipBlanks();
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  bool keepsLocation(Kind kind) const;
  void addKey(Member& m);
  std::string_view keyOf(std::size_t member) const {
    return std::string_view(keys_).substr(members_[member].keyAt, members_[member].keyLength);
  }
  void sortMembers(std::size_t firstMember);
  void shapeOf(std::size_t firstMember, bool top, Shape& shape);
  bool hasLeadsOf(std::size_t firstMember, const Shape& shape) const;
  void layOut(const Shape& shape, std::size_t firstMember, std::string_view values, bool top,
              std::string& to) const;

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string_view locationJson_;
  // The last string read, decoded, and whether it is written back as it
  // stands between its quotes, which are then in the input. Kept here, not
  // handed back in a struct: one stored field by field and read back whole
  // right away stalls the read.
  std::string_view text_;
  bool textVerbatim_ = false;
  std::vector<Member> members_;          // members of the objects still open
  std::vector<std::uint32_t> order_;     // members to write, counted from their object's first
  std::vector<std::uint64_t> prefixes_;  // first bytes of the keys being sorted
  std::string keys_;
  std::string decoded_;
  std::string assembly_;  // a nested object, laid out at its close
  std::string values_;    // rewritten values of the order's members
  std::string* result_ = nullptr;
  Shape orderShape_;                 // of the last order laid out
  std::vector<Shape> nestedShapes_;  // of the last nested object closed at each depth
};

}  // namespace ardvale::decoder
