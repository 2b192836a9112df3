#include "shell/common/window_placement.h"

#include <gtest/gtest.h>

namespace ardvale::shell {
namespace {

TEST(WindowPlacement, FitsTheWorkAreaAndIsCentredThere) {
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

}  // namespace
}  // namespace ardvale::shell
