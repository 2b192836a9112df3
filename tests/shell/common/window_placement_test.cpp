/*
 * Checks the arithmetic that sizes a window for a monitor's work area. placeInWorkArea gives a
 * position and a size, whereas fitInWorkArea gives a size and a minimum size without a position.
 * They differ when the area is below the minimum: the first keeps the minimum, the second shrinks
 * it too.
 */
#include "shell/common/window_placement.h"

#include <gtest/gtest.h>

namespace ardvale::shell {
namespace {

TEST(WindowPlacement, FitsTheWorkAreaAndIsCentredThere) {
  // The position is the area's corner plus half the free space. For the second monitor, x is -1280
  // + (1280 - 1180) / 2 = -1230 and y is 30 + (994 - 760) / 2 = 147.
  struct Case {
    const char* what;
    screenRect area;
    int width, height;
    screenRect placed;
  };
  // The window asks for 1180 × 760 logical pixels, at least 920 × 620.
  const Case cases[] = {
      {"100 % on 1920 × 1080 with a 40 pixel taskbar", {0, 0, 1920, 1040}, 1180, 760,
       {370, 140, 1180, 760}},
      {"150 % on a 1920 × 1080 laptop: too tall for the area", {0, 0, 1920, 1032}, 1770, 1140,
       {75, 0, 1770, 1032}},
      {"a second monitor left of the first, taskbar on top", {-1280, 30, 1280, 994}, 1180, 760,
       {-1230, 147, 1180, 760}},
      {"an area smaller than the minimum keeps the minimum", {0, 0, 800, 560}, 1180, 760,
       {0, 0, 920, 620}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(placeInWorkArea(c.area, c.width, c.height, 920, 620), c.placed) << c.what;
  }
}

TEST(WindowPlacement, AFittedWindowIsNeverLargerThanTheWorkArea) {
  // The fitted values are the size followed by the minimum, each capped by the area.
  struct Case {
    const char* what;
    screenRect area;
    fittedSize fitted;
  };
  // 1180 × 760 logical pixels, at least 920 × 620; GDK gives the area in
  // logical pixels.
  const Case cases[] = {
      {"1400 × 900 at scale 1: as asked", {0, 0, 1400, 900}, {1180, 760, 920, 620}},
      {"1366 × 768 with a 32 pixel panel: only the height is cut", {0, 32, 1366, 736},
       {1180, 736, 920, 620}},
      {"1600 × 1000 at scale 2 is 800 × 500: the minimum is cut too", {0, 0, 800, 500},
       {800, 500, 800, 500}},
      {"no work area known: as asked", {0, 0, 0, 0}, {1180, 760, 920, 620}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fitInWorkArea(c.area, 1180, 760, 920, 620), c.fitted) << c.what;
  }
}

}  // namespace
}  // namespace ardvale::shell
