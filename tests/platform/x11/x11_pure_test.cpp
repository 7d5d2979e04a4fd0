// Pure helpers of the X11 stand-ins: the display-mode chooser, cursor pixel conversion,
// EDID product names and the merging of damaged areas.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/x11/CaptureKit.h"
#include "platform/x11/Desktop.h"

namespace {

using platform::x11::ChooseSmallerMode;
using platform::x11::DisplayMode;

DisplayMode M(int w, int h, double hz = 60, bool usable = true) { return DisplayMode{0, w, h, hz, usable}; }

struct ModeCase {
  const char* name;
  DisplayMode current;
  std::vector<DisplayMode> modes;
  int expected;  // index, or -1 for none
};

TEST(ModeChooser, Table) {
  const std::vector<ModeCase> cases = {
      {"4K goes to 2560x1440, the smallest at or above its bound", M(3840, 2160),
       {M(3840, 2160), M(3200, 1800), M(2560, 1440), M(1920, 1080)}, 2},
      {"2560x1600 goes to 1920x1200", M(2560, 1600), {M(2560, 1600), M(1920, 1200), M(1680, 1050)}, 1},
      {"1920x1080 is never changed", M(1920, 1080), {M(1920, 1080), M(1280, 720)}, -1},
      {"just below 2560x1440 is left alone", M(2560, 1439), {M(1920, 1080)}, -1},
      {"other aspect ratio is refused", M(3840, 2160), {M(3200, 2000), M(2560, 1600)}, -1},
      {"other refresh rate is refused", M(3840, 2160, 60), {M(2560, 1440, 30)}, -1},
      {"refresh compared to the nearest hertz", M(3840, 2160, 60.0), {M(2560, 1440, 59.95)}, 0},
      {"unusable modes are skipped", M(3840, 2160), {M(2560, 1440, 60, false), M(3200, 1800)}, 1},
      {"below the bound is refused", M(2560, 1440), {M(1600, 900)}, -1},
      {"on equal areas the first stays", M(5120, 2880), {M(3840, 2160), M(2560, 1440), M(2560, 1440)}, 1},
      {"no larger or equal mode", M(3840, 2160), {M(3840, 2160), M(7680, 4320)}, -1},
      {"no modes", M(3840, 2160), {}, -1},
  };
  for (const ModeCase& c : cases) {
    auto got = ChooseSmallerMode(c.current, c.modes);
    EXPECT_EQ(got ? int(*got) : -1, c.expected) << c.name;
  }
}

TEST(CursorPixels, ArgbLongsBecomeBgraBytes) {
  // unsigned long is 64 bits here: the high half must be ignored.
  const std::vector<unsigned long> pixels = {0x80FF2010ul, 0x00000000ul, 0xDEADBEEF11223344ul};
  std::vector<uint8_t> out(12, 0xAA);
  platform::x11::CursorPixelsToBGRA(pixels.data(), pixels.size(), out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0x20, 0xFF, 0x80, 0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));
}

TEST(Edid, ProductNameFromTheDescriptor) {
  std::vector<uint8_t> edid(128, 0);
  EXPECT_EQ(platform::x11::EdidProductName(edid.data(), edid.size()), "");  // descriptors of tag 0 only
  // Second descriptor: the product name, ended by a line feed and padded with spaces.
  uint8_t* d = edid.data() + 72;
  d[3] = 0xFC;
  const char name[] = "VX2758 \n    ";  // 13 bytes with its NUL
  memcpy(d + 5, name, 13);
  EXPECT_EQ(platform::x11::EdidProductName(edid.data(), edid.size()), "VX2758");
  EXPECT_EQ(platform::x11::EdidProductName(edid.data(), 100), "");  // too short
  EXPECT_EQ(platform::x11::EdidProductName(nullptr, 128), "");
}

}  // namespace

// Damaged areas on a made-up 400 × 300 monitor: what merges, what stays apart, and that
// every damaged pixel stays covered and no more areas than allowed are left.
TEST(MergeAreas, Table) {
  using platform::x11::Rect;
  struct Case {
    const char* name;
    std::vector<Rect> areas;
    size_t most;
    size_t expected;  // areas left
  };
  // A window 100 × 60 moved by (8, 5): the old and new places, split into bands as XDamage
  // hands a region, merge into one box; a marker far away stays apart.
  const std::vector<Rect> moved = {{10, 10, 100, 5}, {10, 15, 108, 55}, {18, 70, 100, 5}};
  std::vector<Rect> marker = moved;
  marker.push_back({350, 250, 20, 20});
  std::vector<Rect> scattered;  // 60 small areas apart from each other
  for (int i = 0; i < 60; ++i) scattered.push_back({(i % 10) * 40, (i / 10) * 50, 6, 6});
  const Case cases[] = {
      {"nothing", {}, 32, 0},
      {"a moved window becomes one box", moved, 32, 1},
      {"a far marker stays apart", marker, 32, 2},
      {"far areas stay apart while few", {scattered.begin(), scattered.begin() + 20}, 32, 20},
      {"too many far areas merge down to the most allowed", scattered, 32, 0},
      {"at least one is left whatever the most", scattered, 0, 1},
      {"very many become their bounding box", scattered, 3, 1},
  };
  for (const Case& c : cases) {
    std::vector<Rect> merged = c.areas;
    platform::x11::MergeAreas(merged, c.most);
    if (c.expected)
      EXPECT_EQ(merged.size(), c.expected) << c.name;
    else
      EXPECT_LE(merged.size(), std::max<size_t>(c.most, 1)) << c.name;
    std::vector<bool> covered(400 * 300), damaged(400 * 300);
    for (const Rect& r : merged)
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) covered[size_t(y) * 400 + size_t(x)] = true;
    int64_t damagedPixels = 0, coveredPixels = std::count(covered.begin(), covered.end(), true);
    for (const Rect& r : c.areas)
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) {
          ASSERT_TRUE(covered[size_t(y) * 400 + size_t(x)]) << c.name << " at " << x << "," << y;
          if (!damaged[size_t(y) * 400 + size_t(x)]) ++damagedPixels;
          damaged[size_t(y) * 400 + size_t(x)] = true;
        }
    // Merging that is not forced by the most allowed stays close to the damage.
    if (c.areas.size() <= c.most) EXPECT_LE(coveredPixels * 8, damagedPixels * 9) << c.name;
  }
}
