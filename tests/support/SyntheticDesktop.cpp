/*
 * Computes each pixel from its coordinates and the phase alone, so equal arguments give equal
 * bytes and a test can rebuild a frame at will. The layers are painted in order, gradient, panels,
 * blocks, window, and a later one replaces the colour of those before it.
 */
#include "tests/support/SyntheticDesktop.h"

#include <algorithm>

namespace vn::test::codecs {

Bytes MakeImage(int width, int height, int phase) {
  Bytes image(static_cast<size_t>(width) * height * 4);
  // A photo-like window a quarter of the size, moved 8 pixels right and 4 down per phase.
  const int windowWidth = std::max(1, width / 4), windowHeight = std::max(1, height / 4);
  // The remainder wraps the window round inside the picture, for phases from 0 up. At width 640
  // the window is 160 wide: phase 50 gives left 480, the last place that fits, and phase 51 gives
  // 488 % 481 = 7.
  const int left = (width / 8 + phase * 8) % std::max(1, width - windowWidth + 1);
  const int top = (height / 8 + phase * 4) % std::max(1, height - windowHeight + 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &image[(static_cast<size_t>(y) * width + x) * 4];
      int b = (x * 255) / std::max(1, width - 1), g = (y * 255) / std::max(1, height - 1), r = 128 + (x - y) / 8;
      // Light panels with glyph-like strokes in 8 × 12 cells.
      if ((y / 96) % 2 == 0 && (x / 160) % 2 == 1) {
        // The cell number varies the strokes from cell to cell. At x 170, y 4 it is 147, which is
        // odd, and cx 2 equals cy - 2, so the pixel is dark.
        const int cx = x % 8, cy = y % 12, cell = (x / 8) * 7 + (y / 12) * 13;
        const bool stroke = (cy > 1 && cy < 10) && ((cx == 1 && cell % 3) || (cy == 5 && cell % 5 > 1) ||
                                                   (cx == cy - 2 && cell % 2));
        b = g = r = stroke ? 40 : 235;
      }
      if ((x / 64 + y / 64) % 11 == 0) {  // saturated blocks
        b = 30;
        g = 60;
        r = 220;
      }
      if (x >= left && x < left + windowWidth && y >= top && y < top + windowHeight) {
        const int u = x - left, v = y - top;
        b = 90 + (u * v / 7) % 60;
        g = 120 + (u * 3 + v * 5) % 80;
        r = 160 + ((u - v) * (u - v) / 31) % 70;
      }
      // The red gradient leaves the byte range on wide pictures: x 1919, y 0 gives 367, which
      // would wrap to 111 without the clamp.
      p[0] = static_cast<unsigned char>(std::clamp(b, 0, 255));
      p[1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
      p[2] = static_cast<unsigned char>(std::clamp(r, 0, 255));
      p[3] = static_cast<unsigned char>(255 - ((x + 2 * y) & 0x3f));
    }
  }
  return image;
}

}  // namespace vn::test::codecs
