#include "rdc/viewer/RDCWindowLayout.h"

#include <gtest/gtest.h>

using namespace kelmark::rdc::viewer;

TEST(WindowLayout, PictureSizeAndOffsetByMode) {
  using D = DisplayScaling;
  struct Case {
    const char* name;
    D mode;
    double W, H;        // monitor
    double cw, ch;      // visible area
    double vbar, hbar;  // scroll bars shown now
    double w, h, x, y;  // expected
  } cases[] = {
      {"fit inside, landscape in a square", D::FitInside, 1920, 1080, 1000, 1000, 0, 0, 1000, 562.5, 0, 218.75},
      {"fit inside, portrait in a square", D::FitInside, 1080, 1920, 1000, 1000, 0, 0, 562.5, 1000, 218.75, 0},
      {"fit inside, same aspect", D::FitInside, 1600, 900, 800, 450, 0, 0, 800, 450, 0, 0},
      {"unscaled, smaller than the area", D::Unscaled, 640, 480, 1000, 800, 0, 0, 640, 480, 180, 160},
      {"unscaled, larger than the area", D::Unscaled, 1920, 1080, 1000, 800, 0, 0, 1920, 1080, 0, 0},
      {"fit width, landscape", D::FitWidth, 1920, 1080, 1000, 800, 0, 0, 1000, 562.5, 0, 118.75},
      // Taller than the area: room is left for the 15-point vertical scroll bar.
      {"fit width, portrait taller than the area", D::FitWidth, 1080, 1920, 1000, 800, 0, 0, 985, 985 * 16.0 / 9, 0, 0},
      // A vertical bar already shown counts as area: the width is not shrunk twice.
      {"fit width, bar already shown", D::FitWidth, 1080, 1920, 985, 800, 15, 0, 985, 985 * 16.0 / 9, 0, 0},
      {"fit height, portrait", D::FitHeight, 1080, 1920, 1000, 800, 0, 0, 450, 800, 275, 0},
      // The horizontal bar it brings takes the rest of the height: no offset.
      {"fit height, wider than the area", D::FitHeight, 1920, 1080, 1000, 800, 0, 0, 785 * 16.0 / 9, 785, 0, 0},
      // Centred in the area left beside the vertical bar it brings up.
      {"unscaled, taller only", D::Unscaled, 600, 1200, 1000, 800, 0, 0, 600, 1200, 192.5, 0},
      {"stretch", D::Stretch, 1920, 1080, 1000, 800, 0, 0, 1000, 800, 0, 0},
      {"past stretch", static_cast<D>(7), 1920, 1080, 1000, 800, 0, 0, 1000, 800, 0, 0},
  };
  for (const Case& c : cases) {
    LayoutInput in;
    in.mode = c.mode;
    in.hasMonitor = true;
    in.monitorWidth = c.W;
    in.monitorHeight = c.H;
    in.visibleWidth = c.cw;
    in.visibleHeight = c.ch;
    in.shownVerticalBar = c.vbar;
    in.shownHorizontalBar = c.hbar;
    in.scrollBarExtent = 15;
    PictureLayout out = ComputePictureLayout(in);
    EXPECT_DOUBLE_EQ(out.width, c.w) << c.name;
    EXPECT_DOUBLE_EQ(out.height, c.h) << c.name;
    EXPECT_DOUBLE_EQ(out.x, c.x) << c.name;
    EXPECT_DOUBLE_EQ(out.y, c.y) << c.name;
  }
}

TEST(WindowLayout, WithoutAMonitorThePictureFillsTheVisibleArea) {
  LayoutInput in;
  in.visibleWidth = 700;
  in.visibleHeight = 500;
  in.scrollX = 3;
  in.scrollY = 4;
  for (bool hasMonitor : {false, true}) {  // a monitor of size 0 counts as none
    in.hasMonitor = hasMonitor;
    PictureLayout out = ComputePictureLayout(in);
    EXPECT_EQ(out.width, 700);
    EXPECT_EQ(out.height, 500);
    EXPECT_EQ(out.x, 3);
    EXPECT_EQ(out.y, 4);
  }
}
