// The XTest event sink and the desktop tweaks against a real X server.

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/x11/Desktop.h"
#include "platform/x11/EventSink.h"
#include "tests/platform/x11/XServerTest.h"
// X11 headers after gtest: their macros (None, Bool) clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>

using vn::test::Eventually;

namespace {

class XTestSinkTest : public vn::test::XTestScreen {};

TEST_F(XTestSinkTest, KeysButtonsAndMovesReachTheFocusedWindow) {
  auto sink = platform::x11::CreateXTestSink(name_);
  ASSERT_TRUE(sink);
  auto win = Window(50, 50, 300, 200, 0x808080);
  XSelectInput(dpy_, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);
  XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
  Sync();

  sink->MoveTo(120, 110);
  int32_t x = 0, y = 0;
  ASSERT_TRUE(Eventually([&] { return sink->GetPointer(x, y) && x == 120 && y == 110; }));
  sink->Key(38, true);  // evdev "a"
  sink->Key(38, false);
  sink->Button(3, true);
  sink->Button(3, false);
  sink->Key(3, true);  // below the X key code range: not posted

  std::vector<XEvent> events;
  ASSERT_TRUE(Eventually([&] {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      events.push_back(ev);
    }
    return events.size() >= 4;
  }));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].type, KeyPress);
  EXPECT_EQ(events[0].xkey.keycode, 38u);
  EXPECT_EQ(events[1].type, KeyRelease);
  EXPECT_EQ(events[2].type, ButtonPress);
  EXPECT_EQ(events[2].xbutton.button, 3u);
  EXPECT_EQ(events[2].xbutton.x, 70);  // window-relative
  EXPECT_EQ(events[2].xbutton.y, 60);
  EXPECT_EQ(events[3].type, ButtonRelease);
  Destroy(win);
}

// A release that comes late (a lossy link) must not let the server repeat the key on its own:
// the window gets one press per press sent. The viewer's own repeats, further presses of the
// held key, each type once; the server's repeat of the keys is on again afterwards.
TEST_F(XTestSinkTest, OnlyTheViewerRepeatsAHeldKey) {
  // A quick server repeat (100 ms delay, then every 20 ms), put back at the end.
  unsigned delay = 0, interval = 0;
  ASSERT_TRUE(XkbGetAutoRepeatRate(dpy_, XkbUseCoreKbd, &delay, &interval));
  struct RestoreRate {
    Display* dpy;
    unsigned delay, interval;
    ~RestoreRate() {
      XkbSetAutoRepeatRate(dpy, XkbUseCoreKbd, delay, interval);
      XSync(dpy, False);
    }
  } restore{dpy_, delay, interval};
  ASSERT_TRUE(XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, 100, 20));
  XAutoRepeatOn(dpy_);
  auto repeats = [&](unsigned code) {
    XKeyboardState state{};
    XGetKeyboardControl(dpy_, &state);
    return (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
  };
  ASSERT_TRUE(repeats(38) && repeats(39));

  auto sink = platform::x11::CreateXTestSink(name_);
  ASSERT_TRUE(sink);
  auto win = Window(50, 50, 300, 200, 0x808080);
  XSelectInput(dpy_, win, KeyPressMask | KeyReleaseMask);
  XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
  Sync();

  sink->Key(38, true);  // "a", its release 600 ms late
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  sink->Key(38, false);
  sink->Key(39, true);  // "s", held by the operator: the viewer repeats the press
  sink->Key(39, true);
  sink->Key(39, true);
  sink->Key(39, false);
  sink->Key(40, true);  // "d" ends the run
  sink->Key(40, false);

  std::map<unsigned, int> presses;
  bool ended = false;
  ASSERT_TRUE(Eventually([&] {
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == KeyPress) ++presses[ev.xkey.keycode];
      if (ev.type == KeyRelease && ev.xkey.keycode == 40) ended = true;
    }
    return ended;
  }));
  EXPECT_EQ(presses, (std::map<unsigned, int>{{38, 1}, {39, 3}, {40, 1}}));
  EXPECT_TRUE(repeats(38) && repeats(39) && repeats(40));
  Destroy(win);
}

class DesktopTest : public vn::test::XTestScreen {
 protected:
  // A root picture in one colour, published the way desktop setters do.
  Pixmap SetRootPicture(uint32_t rgb) {
    ::Window root = DefaultRootWindow(dpy_);
    Pixmap p = XCreatePixmap(dpy_, root, 8, 8, DefaultDepth(dpy_, DefaultScreen(dpy_)));
    GC gc = XCreateGC(dpy_, p, 0, nullptr);
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, p, gc, 0, 0, 8, 8);
    XFreeGC(dpy_, gc);
    Atom prop = XInternAtom(dpy_, "_XROOTPMAP_ID", False);
    XChangeProperty(dpy_, root, prop, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&p), 1);
    XSetWindowBackgroundPixmap(dpy_, root, p);
    XClearWindow(dpy_, root);
    Sync();
    return p;
  }
  void ForgetRootPicture(Pixmap p) {
    ::Window root = DefaultRootWindow(dpy_);
    XDeleteProperty(dpy_, root, XInternAtom(dpy_, "_XROOTPMAP_ID", False));
    XSetWindowBackgroundPixmap(dpy_, root, None);
    XClearWindow(dpy_, root);
    if (p) XFreePixmap(dpy_, p);
    Sync();
  }
};

TEST_F(DesktopTest, BackgroundTurnsBlackAndTheRootPictureComesBack) {
  auto desktop = platform::x11::CreateX11Desktop(name_);
  ASSERT_TRUE(desktop);
  ASSERT_EQ(desktop->Screens(), std::vector<int>{0});
  Pixmap picture = SetRootPicture(0xC03020);
  ASSERT_EQ(PixelAt(5, 700), 0xC03020u);

  uint32_t saved = 0;
  ASSERT_TRUE(desktop->BlackenBackground(0, saved));
  EXPECT_EQ(saved, uint32_t(picture));
  EXPECT_EQ(PixelAt(5, 700), 0u);

  desktop->RestoreBackground(0, saved);
  EXPECT_EQ(PixelAt(5, 700), 0xC03020u);
  ForgetRootPicture(picture);
}

TEST_F(DesktopTest, WithoutRootPictureOrWithAFreedOneTheDefaultBackgroundReturns) {
  auto desktop = platform::x11::CreateX11Desktop(name_);
  ASSERT_TRUE(desktop);
  ForgetRootPicture(0);
  auto defaultPixels = [&] {
    uint32_t a = PixelAt(0, 700), b = PixelAt(1, 700), c = PixelAt(0, 701), d = PixelAt(1, 701);
    return std::vector<uint32_t>{a, b, c, d};
  };
  const auto before = defaultPixels();
  uint32_t saved = 1;
  ASSERT_TRUE(desktop->BlackenBackground(0, saved));
  EXPECT_EQ(saved, 0u);
  EXPECT_EQ(defaultPixels(), std::vector<uint32_t>(4, 0u));
  desktop->RestoreBackground(0, saved);
  EXPECT_EQ(defaultPixels(), before);

  // A picture freed by its owner while the tweak was on: the default background.
  Pixmap picture = SetRootPicture(0x10E010);
  ASSERT_TRUE(desktop->BlackenBackground(0, saved));
  XFreePixmap(dpy_, picture);
  Sync();
  desktop->RestoreBackground(0, saved);
  EXPECT_EQ(defaultPixels(), before);
  ForgetRootPicture(0);
}

TEST_F(DesktopTest, DisplaysReportTheirModesAndTakeTheCurrentOneAgain) {
  auto desktop = platform::x11::CreateX11Desktop(name_);
  ASSERT_TRUE(desktop);
  auto displays = desktop->Displays();
  ASSERT_FALSE(displays.empty());
  platform::x11::DisplayMode mode;
  ASSERT_TRUE(desktop->CurrentMode(displays[0], mode));
  EXPECT_EQ(mode.width, DisplayWidth(dpy_, DefaultScreen(dpy_)));
  EXPECT_EQ(mode.height, DisplayHeight(dpy_, DefaultScreen(dpy_)));
  auto modes = desktop->Modes(displays[0]);
  bool listed = false;
  for (const auto& m : modes) listed = listed || m.id == mode.id;
  EXPECT_TRUE(listed);
  EXPECT_TRUE(desktop->SetMode(displays[0], mode.id));
  EXPECT_FALSE(desktop->CurrentMode(0x7777777, mode));
  EXPECT_FALSE(desktop->SetMode(0x7777777, mode.id));
}

}  // namespace
