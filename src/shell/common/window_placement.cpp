#include "shell/common/window_placement.h"

#include <algorithm>

namespace ardvale::shell {
namespace {

// One side: the length that fits, and where it starts.
void fit(int areaStart, int areaLength, int wanted, int minimum, int& start, int& length) {
  length = std::max(std::min(wanted, areaLength), minimum);
  start = areaStart + std::max(0, (areaLength - length) / 2);
}

}  // namespace

screenRect placeInWorkArea(const screenRect& workArea, int width, int height, int minWidth,
                           int minHeight) {
  screenRect placed;
  fit(workArea.left, workArea.width, width, minWidth, placed.left, placed.width);
  fit(workArea.top, workArea.height, height, minHeight, placed.top, placed.height);
  return placed;
}

fittedSize fitInWorkArea(const screenRect& workArea, int width, int height, int minWidth,
                         int minHeight) {
  if (workArea.width <= 0 || workArea.height <= 0) return {width, height, minWidth, minHeight};
  const int fittedMinWidth = std::min(minWidth, workArea.width);
  const int fittedMinHeight = std::min(minHeight, workArea.height);
  const screenRect placed =
      placeInWorkArea(workArea, width, height, fittedMinWidth, fittedMinHeight);
  return {placed.width, placed.height, fittedMinWidth, fittedMinHeight};
}

}  // namespace ardvale::shell
