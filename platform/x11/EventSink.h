#pragma once
// Where the host's injected keyboard and pointer events go: a thin sink that posts each
// event as it is given (pacing and button diffs are the caller's). The X11 sink posts
// through the XTest extension and keeps the server from repeating a key it holds down on
// its own: repeats come from the viewer, as further presses of the held key. Tests use a
// recording fake.
//
// A sink is used by one thread at a time (the host's input loop). Failures are silent:
// an event the server refuses is simply not posted.
#include <cstdint>
#include <memory>
#include <string>

namespace platform::x11 {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // X key code (evdev numbering: kernel key code + 8). A press of a key already down is a
  // repeat: the key is typed once more.
  virtual void Key(uint32_t keycode, bool down) = 0;
  // X pointer button: 1 left, 2 middle, 3 right, 4-7 the wheel (up, down, left, right),
  // 8 back, 9 forward.
  virtual void Button(uint32_t button, bool down) = 0;
  // Absolute position on the desktop (the root window of the default screen).
  virtual void MoveTo(int32_t x, int32_t y) = 0;
  // The pointer's position on the desktop; false when unknown.
  virtual bool GetPointer(int32_t& x, int32_t& y) = 0;
  // Hands posted events to the server.
  virtual void Flush() = 0;
};

// The XTest sink on the named display ("" = $DISPLAY); empty without a server or XTest.
std::shared_ptr<EventSink> CreateXTestSink(const std::string& display = {});

}  // namespace platform::x11
