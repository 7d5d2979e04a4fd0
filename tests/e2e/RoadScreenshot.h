#pragma once
// Pictures of whole X screens that the road tests take, saved as PNG into the tests'
// screenshot folder ($VN_SCREENSHOT_DIR) for the README and for a person to look at. No Qt
// or X11 header here: the road test includes Xlib.
#include <cstdint>
#include <string>
#include <vector>

namespace vn::e2e {

// pixels: 0x00RRGGBB, rows top to bottom. False when it could not be written.
bool SaveScreenPicture(const std::vector<uint32_t>& pixels, int width, int height, const std::string& name);

// A picture file (PNG) as 0xAARRGGBB pixels, rows top to bottom, not premultiplied. False
// when it cannot be read.
bool LoadPicture(const std::string& file, std::vector<uint32_t>& pixels, int& width, int& height);

}  // namespace vn::e2e
