/*
 * Drives one Xlib connection that makes test windows, reads pixels and takes in input events. Open
 * must succeed before the other members are used; Animate then needs only the name and size it
 * stored and opens a connection of its own. Windows made here are noted in windows_ so that the
 * destructor can remove them. Xlib buffers requests, so the methods that change windows end with a
 * sync, after which the server has processed them. NamedWindows is the search that closing,
 * finding and clicking by name all build on.
 */
#include "tests/support/XScreen.h"
#include "tests/support/xtest_driver.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace vn::e2e {

XScreen::~XScreen() {
  if (!dpy_) return;
  for (unsigned long w : windows_) XDestroyWindow(dpy_, w);
  XCloseDisplay(dpy_);
}

bool XScreen::Open(const std::string& display) {
  name_ = display;
  // A null name makes Xlib take the display from the DISPLAY variable.
  dpy_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!dpy_) return false;
  width_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
  height_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
  return true;
}

unsigned long XScreen::Window(int x, int y, int w, int h, uint32_t rgb) {
  XSetWindowAttributes a{};
  // Override-redirect keeps a window manager from placing or framing the window, so it appears
  // exactly at x, y.
  a.override_redirect = True;
  a.background_pixel = rgb;
  ::Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy_, win);
  XSync(dpy_, False);
  windows_.push_back(win);
  return win;
}

// The picture is computed in client memory, copied to a pixmap and set as the window's background,
// so the server repaints it without any Expose handling here.
unsigned long XScreen::Pattern(int x, int y, int w, int h) {
  ::Window root = DefaultRootWindow(dpy_);
  // A background pixmap must have the window's depth; the window below copies its depth from the
  // root, which has the default one.
  const int depth = DefaultDepth(dpy_, DefaultScreen(dpy_));
  Pixmap pm = XCreatePixmap(dpy_, root, unsigned(w), unsigned(h), unsigned(depth));
  XImage* img = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), unsigned(depth), ZPixmap, 0, nullptr,
                             unsigned(w), unsigned(h), 32, 0);
  // Must come from malloc, since XDestroyImage releases the data together with the image.
  img->data = static_cast<char*>(malloc(size_t(img->bytes_per_line) * h));
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      // Red grows to the right and green downwards: with w = 101, i = 50 gives 50 * 255 / 100 =
      // 127. The max keeps a side of one pixel from dividing by zero.
      uint32_t r = uint32_t(i * 255 / std::max(1, w - 1)), g = uint32_t(j * 255 / std::max(1, h - 1)), b = 128;
      if ((i / 8 + j / 8) % 7 == 0) r = g = b = 20;      // dark blocks, like glyphs
      // Comes after the blocks, so stripes win: at i = 16, j = 40 the cells 2 + 5 make 7, a dark
      // block, but 40 % 40 is 0 and the pixel turns light.
      if (j % 40 < 4) r = g = b = 250;                   // light stripes
      XPutPixel(img, i, j, (r << 16) | (g << 8) | b);
    }
  GC gc = XCreateGC(dpy_, pm, 0, nullptr);
  XPutImage(dpy_, pm, gc, img, 0, 0, 0, 0, unsigned(w), unsigned(h));
  XFreeGC(dpy_, gc);
  XDestroyImage(img);
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixmap = pm;
  ::Window win = XCreateWindow(dpy_, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixmap, &a);
  XFreePixmap(dpy_, pm);  // the window keeps its own reference
  XMapRaised(dpy_, win);
  XSync(dpy_, False);
  windows_.push_back(win);
  return win;
}

void XScreen::Destroy(unsigned long window) {
  XDestroyWindow(dpy_, window);
  XSync(dpy_, False);
  // Forgetting the id keeps the destructor from destroying the window a second time, which would
  // be an X error.
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

void XScreen::MoveAndRecolour(unsigned long window, int x, int y, uint32_t rgb) {
  XMoveWindow(dpy_, window, x, y);
  XSetWindowBackground(dpy_, window, rgb);
  // A new background does not show by itself; clearing the window paints it.
  XClearWindow(dpy_, window);
  XSync(dpy_, False);
}

std::vector<uint32_t> XScreen::Grab() {
  std::vector<uint32_t> out(size_t(width_) * height_);
  XImage* img = XGetImage(dpy_, DefaultRootWindow(dpy_), 0, 0, unsigned(width_), unsigned(height_), AllPlanes, ZPixmap);
  // Without an image the caller still gets a full-sized buffer, all zero.
  if (!img) return out;
  for (int y = 0; y < height_; ++y)
    for (int x = 0; x < width_; ++x) out[size_t(y) * width_ + x] = uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF;
  XDestroyImage(img);
  return out;
}

bool XScreen::Pointer(int& x, int& y) {
  ::Window root, child;
  int wx, wy;
  unsigned mask;
  // False when the pointer is on another screen of the display; x and y are root coordinates.
  return XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
}

void XScreen::Listen(unsigned long window) {
  XSelectInput(dpy_, window, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
  // The window must be viewable to take the focus. Keys follow the focus, whereas button events
  // depend on where the pointer is.
  XSetInputFocus(dpy_, window, RevertToParent, CurrentTime);
  XSync(dpy_, False);
}

void XScreen::TakeEvents(std::vector<std::string>& out) {
  // XPending does not wait, so this takes what has arrived so far; events of other types are
  // dropped.
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type == KeyPress) out.push_back("key+" + std::to_string(ev.xkey.keycode));
    if (ev.type == KeyRelease) out.push_back("key-" + std::to_string(ev.xkey.keycode));
    if (ev.type == ButtonPress) out.push_back("button+" + std::to_string(ev.xbutton.button));
    if (ev.type == ButtonRelease) out.push_back("button-" + std::to_string(ev.xbutton.button));
  }
}

// Leaves dpy_ and windows_ alone, which is what allows another thread; its window belongs to the
// local connection and is destroyed here.
void XScreen::Animate(const std::atomic<bool>& run) {
  Display* dpy = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
  if (!dpy) return;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = 0x3060C0;
  ::Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 160, 120, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, win);
  for (int step = 0; run.load(); ++step) {
    // The steps wrap so that the block stays on the screen: at a width of 1280, step 31 gives 1147
    // % 1120 = 27. On a screen no larger than the block the max makes the position 0.
    const int x = (step * 37) % std::max(1, width_ - 160), y = (step * 23) % std::max(1, height_ - 120);
    XMoveWindow(dpy, win, x, y);
    XSetWindowBackground(dpy, win, uint32_t(step * 0x102030) & 0xFFFFFF);
    XClearWindow(dpy, win);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
}

std::vector<unsigned long> XScreen::NamedWindows(const std::string& name) {
  ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned count = 0;
  std::vector<unsigned long> out;
  // Lists only direct children of the root, bottom of the stack first, so the first match is the
  // lowest one.
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &count)) return out;
  const Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
    // The name as toolkits set it (_NET_WM_NAME, UTF-8), else WM_NAME; bytes compared as they are.
    std::string text;
    for (const Atom property : {netName, XA_WM_NAME}) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* value = nullptr;
      // The length counts 32-bit units, so up to 4096 bytes of each property are read.
      if (XGetWindowProperty(dpy_, children[i], property, 0, 1024, False, AnyPropertyType, &type, &format, &items,
                             &after, &value) == Success &&
          value) {
        // The texts of both properties are joined, so a match in either is enough; values not made
        // of bytes are skipped.
        if (format == 8) text += std::string(reinterpret_cast<const char*>(value), items);
        XFree(value);
      }
    }
    if (text.find(name) != std::string::npos) out.push_back(children[i]);
  }
  if (children) XFree(children);
  return out;
}

int XScreen::CloseWindows(const std::string& name) {
  const Atom protocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
  int asked = 0;
  for (const unsigned long w : NamedWindows(name)) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(del);
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server sends the event to the client that created the window.
    // That client decides whether to close, so the count tells how many were asked, not how many
    // closed.
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    ++asked;
  }
  XSync(dpy_, False);
  return asked;
}

bool XScreen::FindWindow(const std::string& name, int& x, int& y, int& w, int& h) {
  const auto found = NamedWindows(name);
  if (found.empty()) return false;
  XWindowAttributes a;
  ::Window child = 0;
  // The attributes give a position relative to the parent; translating the window's own origin
  // gives root coordinates.
  if (!XGetWindowAttributes(dpy_, found.front(), &a) ||
      !XTranslateCoordinates(dpy_, found.front(), DefaultRootWindow(dpy_), 0, 0, &x, &y, &child))
    return false;
  w = a.width;
  h = a.height;
  return true;
}

bool XScreen::ClickWindow(const std::string& name, int fromRight, int fromBottom) {
  int x = 0, y = 0, w = 0, h = 0;
  if (!FindWindow(name, x, y, w, h)) return false;
  // On top first, as a window manager brings a window up under a click.
  XRaiseWindow(dpy_, NamedWindows(name).front());
  XSync(dpy_, False);
  // For a window at 100,50 sized 400x300, fromRight 20 and fromBottom 10 give the point 480,340.
  vn::test::xtest::MovePointer(dpy_, x + w - fromRight, y + h - fromBottom);
  vn::test::xtest::Button(dpy_, 1, true);
  vn::test::xtest::Button(dpy_, 1, false);
  vn::test::xtest::Sync(dpy_);
  return true;
}

}  // namespace vn::e2e
