// One row of a bank snapshot as capture finds it. Kept apart from the
// capture backend so that delivery, which checks and uploads the rows, needs
// nothing else of capture (and no libpcap).
#pragma once

#include <cstdint>
#include <string>

namespace ardvale::capture {

// One bank row (carried by kind 4; checked and uploaded elsewhere).
struct snapshotCount {
  std::string ItemID;
  std::int64_t Quantity = 0;
  std::int64_t Quality = 0;
  std::string Location;
};

}  // namespace ardvale::capture
