#pragma once
// Synthetic desktop pictures for the codec tests and benchmarks.
#include <vector>

namespace vn::test::codecs {

using Bytes = std::vector<unsigned char>;

// A desktop-like BGRA image: smooth gradients, dark glyph-like strokes on light panels, a
// few saturated blocks and a photo-like window that `phase` moves, so that successive
// frames differ the way a desktop does. The alpha byte varies per pixel (lossless codecs
// must keep it).
Bytes MakeImage(int width, int height, int phase = 0);

}  // namespace vn::test::codecs
