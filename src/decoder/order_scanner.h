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
// orders without allocating beyond the output.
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
  struct Member {
    std::uint32_t keyAt, keyLength;        // decoded key in keys_
    std::uint32_t quotedAt, quotedLength;  // the key as written, quotes included, in keys_
    std::uint32_t valueAt, valueLength;    // rewritten value in the output
    bool keepsLocation;                    // the order's own "LocationId", kept as it is
  };
  struct Text {
    std::string_view decoded;
    bool verbatim;  // written back as it stands between its quotes, which are in the input
  };

  bool value(std::string& out, int depth, Kind& kind);
  bool object(std::string& out, int depth);
  bool array(std::string& out, int depth);
  bool text(Text& text);
  bool decodeText(Text& text, std::size_t start);
  bool escape();
  bool number(std::string& out);
  bool literal(std::string_view word, std::string& out);
  void skipSpace();
  void skipBlanks();
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }
  void addKey(Member& m, const Text& key);
  std::string_view keyOf(std::size_t member) const {
    return std::string_view(keys_).substr(members_[member].keyAt, members_[member].keyLength);
  }
  void sortMembers(std::size_t firstMember, std::size_t keysAt);
  bool sameKeysAsLastSorted(std::size_t firstMember, std::size_t keysAt) const;
  void closeObject(std::string& out, std::size_t objectAt, std::size_t firstMember,
                   std::size_t keysAt, bool top);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string_view locationJson_;
  std::string_view lastText_;            // decoded text of the last string value
  std::vector<Member> members_;          // members of the objects still open
  std::vector<std::uint32_t> order_;     // members to write, counted from their object's first
  std::vector<std::uint64_t> prefixes_;  // first bytes of the keys being sorted
  std::string keys_;
  std::string decoded_;
  std::string assembly_;  // a nested object, laid out at its close
  std::string values_;    // values of the open objects' members
  std::string* result_ = nullptr;
  // The keys of the object that order_ holds sorted, and each one's offset
  // and length among them: the orders of one batch mostly have the same keys
  // in the same order.
  std::string lastKeys_;
  std::vector<std::uint32_t> lastKeyLayout_;
};

}  // namespace ardvale::decoder
