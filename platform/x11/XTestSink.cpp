#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <bitset>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/x11/EventSink.h"
#include "platform/x11/X11Display.h"

namespace platform::x11 {

namespace {

// The server would repeat a key held down through XTest on its own, at its own pace: a
// release late on the way (a lossy link) then types a run of characters the operator never
// typed. So a key this sink holds down has the server's repeat switched off (per key, as
// far as it was on), and a press of a key already held is the viewer's own repeat: it goes
// as a release and a press, which is how X itself tells a repeated key. The release, or
// the sink's end, switches the repeat back on.
class XTestSink : public EventSink {
 public:
  explicit XTestSink(std::shared_ptr<Connection> c) : conn_(std::move(c)), dpy_(conn_->Get()) {}
  ~XTestSink() override {
    if (conn_->IsDead() || repeatOff_.none()) return;
    for (uint32_t code = 8; code < 256; ++code)
      if (repeatOff_.test(code)) SetRepeat(code, true);
    XFlush(dpy_);
  }

  void Key(uint32_t keycode, bool down) override {
    if (keycode < 8 || keycode > 255 || conn_->IsDead()) return;
    if (down) {
      if (held_.test(keycode)) {
        XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
      } else {
        held_.set(keycode);
        XKeyboardState state{};
        XGetKeyboardControl(dpy_, &state);
        if (state.auto_repeats[keycode / 8] & (1 << (keycode % 8))) {
          SetRepeat(keycode, false);
          repeatOff_.set(keycode);
        }
      }
      XTestFakeKeyEvent(dpy_, keycode, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(dpy_, keycode, False, CurrentTime);
      held_.reset(keycode);
      if (repeatOff_.test(keycode)) {
        SetRepeat(keycode, true);
        repeatOff_.reset(keycode);
      }
    }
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
  void SetRepeat(uint32_t keycode, bool on) {
    XKeyboardControl control{};
    control.key = int(keycode);
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(dpy_, KBKey | KBAutoRepeatMode, &control);
  }

  std::shared_ptr<Connection> conn_;
  Display* dpy_;
  std::bitset<256> held_;        // keys this sink holds down
  std::bitset<256> repeatOff_;   // keys whose server repeat this sink switched off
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
