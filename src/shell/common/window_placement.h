// Where a new window opens: its size fitted to the part of the monitor that
// no taskbar covers, and centred there.
#pragma once

namespace ardvale::shell {

struct screenRect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const screenRect&) const = default;
};

// A window of `width` × `height` made to fit `workArea`, never smaller than
// `minWidth` × `minHeight` (which win where the area is smaller still: the
// window then starts at the area's top left corner), centred in the area.
screenRect placeInWorkArea(const screenRect& workArea, int width, int height, int minWidth,
                           int minHeight);

// A window's size and minimum size where nothing may open larger than the
// work area: both are cut to the area, so that on a screen smaller than
// the minimum (a high scale on a small screen) the window still fits and
// the page lays itself out for it. An empty area (none known) leaves them.
struct fittedSize {
  int width = 0, height = 0, minWidth = 0, minHeight = 0;
  bool operator==(const fittedSize&) const = default;
};
fittedSize fitInWorkArea(const screenRect& workArea, int width, int height, int minWidth,
                         int minHeight);

}  // namespace ardvale::shell
