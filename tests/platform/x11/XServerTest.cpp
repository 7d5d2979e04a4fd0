/*
 * Picks a display and gives each test its own connection to it, with helpers that draw windows and
 * read pixels back. SetUp opens the connection the helpers need, or skips the test. Creating or
 * destroying a window ends with XSync, so the server has handled the request before the test goes
 * on.
 */
#include "tests/platform/x11/XServerTest.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>

namespace vn::test {

std::string TestDisplayName() {
#ifdef VN_XVFB_DISPLAY_FILE
  std::ifstream in(VN_XVFB_DISPLAY_FILE);
  std::string name;
  if (in && std::getline(in, name) && !name.empty()) return name;
#endif
  const char* env = getenv("DISPLAY");
  return env ? env : "";
}

void XTestScreen::SetUp() {
  name_ = TestDisplayName();
  if (name_.empty()) GTEST_SKIP() << "no X server";
  dpy_ = XOpenDisplay(name_.c_str());
  if (!dpy_) GTEST_SKIP() << "cannot open " << name_;
}

void XTestScreen::TearDown() {
  // Runs after a skipped SetUp too, when dpy_ may still be null.
  if (dpy_) XCloseDisplay(dpy_);
}

unsigned long XTestScreen::Window(int x, int y, int w, int h, uint32_t rgb) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = rgb;  // TrueColor 24-bit: the pixel value is 0xRRGGBB
  ::Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy_, win);
  XSync(dpy_, False);
  return win;
}

void XTestScreen::Destroy(unsigned long window) {
  XDestroyWindow(dpy_, window);
  XSync(dpy_, False);
}

uint32_t XTestScreen::PixelAt(int x, int y) {
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
  // Cannot be mistaken for a colour, as real results are masked to 24 bits.
  if (!img) return 0xFFFFFFFF;
  uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

void XTestScreen::Sync() { XSync(dpy_, False); }

}  // namespace vn::test
