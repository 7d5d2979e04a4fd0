#pragma once
// Helpers of the tests that run against a real X server (the fixture's private Xvfb).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/Wait.h"

struct _XDisplay;

namespace vn::test {

// The fixture's display (":N"), else $DISPLAY, else "".
std::string TestDisplayName();

// A test's own connection with a few drawing helpers. Windows are override-redirect, so
// no window manager moves or decorates them.
class XTestScreen : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A mapped window of one colour (0xRRGGBB); returns its id.
  unsigned long Window(int x, int y, int w, int h, uint32_t rgb);
  void Destroy(unsigned long window);
  // The colour (0xRRGGBB) of the root window's pixel.
  uint32_t PixelAt(int x, int y);
  void Sync();

  _XDisplay* dpy_ = nullptr;
  std::string name_;
};

}  // namespace vn::test
