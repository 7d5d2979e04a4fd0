/*
 * Injects pointer, button and key events into the X server, flushing after each one because Xlib
 * otherwise keeps requests in its own buffer.
 */
#include "tests/support/xtest_driver.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace vn::test::xtest {

namespace {
Display* D(void* display) { return static_cast<Display*>(display); }
}  // namespace

bool Available(void* display) {
  int event = 0, error = 0, major = 0, minor = 0;
  // A null display yields false without reaching Xlib.
  return display && XTestQueryExtension(D(display), &event, &error, &major, &minor);
}

void MovePointer(void* display, int x, int y) {
  // Screen -1 means the one the pointer is currently on.
  XTestFakeMotionEvent(D(display), -1, x, y, CurrentTime);
  XFlush(D(display));
}

void Button(void* display, unsigned button, bool press) {
  XTestFakeButtonEvent(D(display), button, press, CurrentTime);
  XFlush(D(display));
}

void Key(void* display, unsigned keycode, bool press) {
  XTestFakeKeyEvent(D(display), keycode, press, CurrentTime);
  XFlush(D(display));
}

unsigned Keycode(void* display, unsigned long keysym) { return XKeysymToKeycode(D(display), keysym); }

// False keeps events already queued for the application.
void Sync(void* display) { XSync(D(display), False); }

}  // namespace vn::test::xtest
