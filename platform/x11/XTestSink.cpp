#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/x11/EventSink.h"
#include "platform/x11/X11Display.h"

namespace platform::x11 {

namespace {

class XTestSink : public EventSink {
 public:
  explicit XTestSink(std::shared_ptr<Connection> c) : conn_(std::move(c)), dpy_(conn_->Get()) {}

  void Key(uint32_t keycode, bool down) override {
    if (keycode < 8 || keycode > 255 || conn_->IsDead()) return;
    XTestFakeKeyEvent(dpy_, keycode, down ? True : False, CurrentTime);
    Flush();
  }
  void Button(uint32_t button, bool down) override {
    if (button < 1 || button > 255 || conn_->IsDead()) return;
    XTestFakeButtonEvent(dpy_, button, down ? True : False, CurrentTime);
    Flush();
  }
  void MoveTo(int32_t x, int32_t y) override {
    if (conn_->IsDead()) return;
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
    Flush();
  }
  bool GetPointer(int32_t& x, int32_t& y) override {
    if (conn_->IsDead()) return false;
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    x = rx;
    y = ry;
    return true;
  }
  void Flush() override {
    if (!conn_->IsDead()) XFlush(dpy_);
  }

 private:
  std::shared_ptr<Connection> conn_;
  Display* dpy_;
};

}  // namespace

std::shared_ptr<EventSink> CreateXTestSink(const std::string& display) {
  auto conn = Connection::Open(display);
  if (!conn) return nullptr;
  int event, error, major, minor;
  if (!XTestQueryExtension(conn->Get(), &event, &error, &major, &minor)) {
    TLOG.Warning("the X server has no XTest extension: input cannot be injected");
    return nullptr;
  }
  return std::make_shared<XTestSink>(std::move(conn));
}

}  // namespace platform::x11
