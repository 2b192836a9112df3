/*
 * Runs tables of raw text through the lookup from server address to region and through the
 * clean-up of location names, where an empty result means no match.
 */
#include "decoder/region.h"

#include <gtest/gtest.h>

namespace ardvale::decoder {
namespace {

TEST(Region, FromServerAddress) {
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {" 5.188.125.17 ", "west"},
      {"5.188.125.0", "west"},
      {"5.45.187.255", "east"},
      {"193.169.238.4", "europe"},
      {"::ffff:193.169.238.4", "europe"},
      {"::ffff:c1a9:ee04", "europe"},
      {"5.188.126.1", ""},
      {"2001:db8::1", ""},
      {"::193.169.238.4", ""},  // IPv4-compatible form is not IPv4-mapped
      {"game.example", ""},
      {"5.188.125", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RegionFromServerIP(c.address), c.want) << c.address;
}

TEST(Region, NormalizeLocation) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Dots, commas and blanks around a number are stripped. Auction alone is no location, yet
  // 3003-Auction2 is kept whole.
  const Case cases[] = {
      {".3005,", "3005"},
      {" 3005 ", "3005"},
      {", -12 .", "-12"},
      {"99999999999999999999", ""},  // does not fit 64 bits
      {"BLACKBANK-2311", "BLACKBANK-2311"},
      {"0301-HellDen", "0301-HellDen"},
      {"3003-Auction2", "3003-Auction2"},
      {"Auction", ""},
      {"PlayerIsland-abc", "PlayerIsland-abc"},
      {"ISLAND", "ISLAND"},
      {"my island", "my island"},
      {"Lobby", ""},
      {"..,,", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeLocation(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ardvale::decoder
