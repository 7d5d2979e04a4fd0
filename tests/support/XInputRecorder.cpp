/*
 * Turns the protocol events that RECORD delivers on one X connection into short strings, while a
 * second connection creates and ends the recording context. Start waits for the server's
 * start-of-data reply and then for an echo of its own pointer motion, so an empty result later
 * means no input rather than a recorder that was not running. There is no background thread:
 * OnData runs from within XRecordProcessReplies, so events fills up while Pump, Take or the
 * destructor handles replies on the caller's thread.
 */
#include "tests/support/XInputRecorder.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vn::e2e {

struct XInputRecorder::Impl {
  // The context is made and ended on the control connection; the recorded data arrives on
  // the data connection, which RECORD holds for itself while the context is enabled.
  Display* control = nullptr;
  Display* data = nullptr;
  XRecordContext context = 0;
  bool enabled = false;
  bool started = false;  // the server's start-of-data reply came
  std::vector<std::string> events;
  std::string failure;

  // Static because Xlib takes a plain function pointer; closure carries the Impl that Start passed
  // when it enabled the context.
  static void OnData(XPointer closure, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<Impl*>(closure);
    if (d->category == XRecordStartOfData) self->started = true;
    // data_len counts 4-byte units, so a 32-byte xEvent needs at least 8 of them.
    if (d->category == XRecordFromServer && d->data && d->data_len * 4 >= sizeof(xEvent)) {
      const auto* e = reinterpret_cast<const xEvent*>(d->data);
      const int detail = e->u.u.detail;
      // The mask drops the top bit, which the protocol sets on events made by SendEvent.
      switch (e->u.u.type & 0x7f) {
        case KeyPress: self->events.push_back("key+" + std::to_string(detail)); break;
        case KeyRelease: self->events.push_back("key-" + std::to_string(detail)); break;
        case ButtonPress: self->events.push_back("button+" + std::to_string(detail)); break;
        case ButtonRelease: self->events.push_back("button-" + std::to_string(detail)); break;
        case MotionNotify:
          self->events.push_back("motion " + std::to_string(e->u.keyButtonPointer.rootX) + "," +
                                 std::to_string(e->u.keyButtonPointer.rootY));
          break;
        default: break;
      }
    }
    // The callback owns the data and must free it for every category, also those ignored above.
    XRecordFreeData(d);
  }

  // Handles what reached the data connection until pred holds or ms have passed.
  template <class Pred>
  bool Pump(Pred pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      // Handles only the replies that are already available and does not block, hence the short
      // sleep in each round.
      XRecordProcessReplies(data);
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool Fail(const std::string& why) {
    failure = why;
    return false;
  }

  bool Start(const std::string& display) {
    control = XOpenDisplay(display.c_str());
    data = XOpenDisplay(display.c_str());
    if (!control || !data) return Fail("cannot open display " + display);
    int major = 0, minor = 0, event = 0, error = 0;
    if (!XRecordQueryVersion(control, &major, &minor)) return Fail(display + " has no RECORD extension");
    if (!XTestQueryExtension(control, &event, &error, &major, &minor)) return Fail(display + " has no XTEST extension");
    XRecordRange* range = XRecordAllocRange();
    if (!range) return Fail("no memory for a RECORD range");
    // The core types from KeyPress to MotionNotify are consecutive numbers, so this one range
    // covers keys, buttons and motion.
    range->device_events.first = KeyPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    context = XRecordCreateContext(control, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context) return Fail("RECORD made no context");
    // The server does not order requests across connections: the context must exist there before
    // the data connection names it.
    XSync(control, False);
    if (!XRecordEnableContextAsync(data, context, &Impl::OnData, reinterpret_cast<XPointer>(this)))
      return Fail("RECORD did not enable the context");
    enabled = true;
    if (!Pump([&] { return started; }, 10000)) return Fail("RECORD never started sending");

    // The pointer one pixel aside and back, faked as the injected input would be.
    ::Window root, child;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(control, DefaultRootWindow(control), &root, &child, &x, &y, &wx, &wy, &mask);
    // In the last column the step goes left: with a width of 1280, x = 1279 gives 1278, while x =
    // 100 gives 101.
    const int aside = x + 1 < DisplayWidth(control, DefaultScreen(control)) ? x + 1 : x - 1;
    XTestFakeMotionEvent(control, -1, aside, y, CurrentTime);
    XTestFakeMotionEvent(control, -1, x, y, CurrentTime);
    XSync(control, False);
    const std::string back = "motion " + std::to_string(x) + "," + std::to_string(y);
    // The move back is the later of the two, so once it shows up both have been recorded and the
    // clear below drops both.
    if (!Pump([&] { return std::find(events.begin(), events.end(), back) != events.end(); }, 10000))
      return Fail("the recorder did not see its own pointer motion");
    events.clear();
    return true;
  }

  // Also cleans up after a Start that failed halfway, hence the test before each step. The context
  // is disabled on the control connection, and the replies still due are handled while this
  // object, the callback's closure, is alive.
  ~Impl() {
    if (enabled) {
      XRecordDisableContext(control, context);
      XSync(control, False);
      XRecordProcessReplies(data);
    }
    if (context) XRecordFreeContext(control, context);
    if (data) XCloseDisplay(data);
    if (control) XCloseDisplay(control);
  }
};

XInputRecorder::XInputRecorder() : impl_(std::make_unique<Impl>()) {}
XInputRecorder::~XInputRecorder() = default;

bool XInputRecorder::Start(const std::string& display) { return impl_->Start(display); }

void XInputRecorder::Take(std::vector<std::string>& out) {
  if (!impl_->enabled) return;
  XRecordProcessReplies(impl_->data);
  out.insert(out.end(), impl_->events.begin(), impl_->events.end());
  impl_->events.clear();
}

const std::string& XInputRecorder::Failure() const { return impl_->failure; }

}  // namespace vn::e2e
