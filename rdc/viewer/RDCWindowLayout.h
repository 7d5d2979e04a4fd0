#pragma once
// Where the remote picture goes inside the scroll area of its window, by display scaling
// mode. Plain arithmetic, no widgets: the window feeds it the sizes of its scroll area.
//
// Coordinates: y grows downwards, origin at the top left of the visible area (Qt's
// convention). The centring offsets are symmetric, so they read the same from either edge.
#include <cstdint>

namespace kelmark::rdc::viewer {

// Display scaling modes (the numbers are the ones the user's choice is stored as); Stretch,
// and any value past it, stretches the picture over the area.
enum class DisplayScaling : uint64_t {
  Unscaled = 0,   // original size: one host pixel per point; scroll bars when larger than the area
  FitWidth = 1,
  FitHeight = 2,
  FitInside = 3,  // scaled: keep the aspect, as large as fits
  Stretch = 4,
};

struct LayoutInput {
  DisplayScaling mode = DisplayScaling::FitInside;
  bool hasMonitor = false;         // the window has an owner with a monitor of non-zero size
  double monitorWidth = 0;         // W, H: the monitor in host pixels
  double monitorHeight = 0;
  double visibleWidth = 0;         // cw, ch: the visible part of the scroll area (without
  double visibleHeight = 0;        //   the scroll bars shown now)
  double shownVerticalBar = 0;     // width of the vertical scroll bar when shown, else 0
  double shownHorizontalBar = 0;   // height of the horizontal scroll bar when shown, else 0
  double scrollBarExtent = 0;      // s: the width a scroll bar takes when it appears
  double scrollX = 0;              // the visible area's scroll position
  double scrollY = 0;
};

struct PictureLayout {
  double width = 0;   // Size
  double height = 0;
  double x = 0;       // Position: offset of the picture inside the visible area, which is
  double y = 0;       //   the area less the scroll bars the picture brings up
};

PictureLayout ComputePictureLayout(const LayoutInput& in);

}  // namespace kelmark::rdc::viewer
