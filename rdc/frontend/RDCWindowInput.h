#pragma once
// The operator's keyboard, mouse and wheel over a remote-screen window, turned into the
// front end's send helpers: keys go out at once as USB HID usages; pointer moves (the
// latest one wins) and button events wait for a 0.03 s batch timer, moves first; the wheel
// is scaled and its vertical direction follows the operator's choice. While the pointer is
// over the picture the desktop's global shortcuts are off; 0.1 s after it enters, the keys
// and buttons already held are sent, and 0.1 s after it leaves for good they are released.
//
// Plain C++: the window's event code (RDCInputFilter) feeds it events in the desktop's
// virtual key codes and rdc terms; timers and platform queries are injected, so tests
// drive it without widgets or real time. Main thread only, except MouseTrack, which any
// thread may read.
#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "rdc/session/RDCClientFrontendBase.h"

// A one-shot timer. Start (re)starts it; it calls the handler it was made with once.
class RDCInputTimer {
 public:
  virtual ~RDCInputTimer() = default;
  virtual void Start(int ms) = 0;
  virtual void Stop() = 0;
  virtual bool IsActive() const = 0;
};
using RDCInputTimerFactory = std::function<std::unique_ptr<RDCInputTimer>(std::function<void()> onFire)>;

// What the input asks of the desktop.
struct RDCInputPlatform {
  // Switches the desktop's global shortcuts off (true) while the pointer is over the picture.
  std::function<void(bool off)> setGlobalHotKeysOff;
  // The mouse buttons held right now, in rdc bits (0x01 left, 0x02 middle, 0x04 right).
  std::function<uint16_t()> buttonsDown;
  // Whether the key of a virtual key code is held right now.
  std::function<bool(uint32_t virtualKey)> isKeyDown;
  // The pointer entered (true) or left the picture: the window shows the remote cursor as
  // the pointer while inside and draws it into the picture while outside.
  std::function<void(bool inside)> pointerInside;
};

class RDCWindowInput {
 public:
  static constexpr int kEnterMs = 100;
  static constexpr int kLeaveMs = 100;
  static constexpr int kMouseMs = 30;
  static constexpr RDCPoint kNoPosition{INT32_MIN, INT32_MIN};

  // Modifier flags of modifier-key events, in the order they are examined.
  static constexpr uint64_t kCapsLock = 0x10000, kShift = 0x20000, kControl = 0x40000, kOption = 0x80000,
                            kCommand = 0x100000, kNumericPad = 0x200000, kHelp = 0x400000, kFunction = 0x800000;

  RDCWindowInput(const RDCInputTimerFactory& timers, RDCInputPlatform platform);
  ~RDCWindowInput();

  // The front end the input goes to; null when the window closed (input is then ignored).
  void SetOwner(RDCClientFrontendBase* owner);
  RDCClientFrontendBase* Owner() const;
  bool MouseTrack() const;
  void SetDrag(bool drag);
  // Whether the key of a virtual key code is held right now; none when the desktop cannot tell.
  std::optional<bool> IsKeyDown(uint32_t virtualKey) const;

  // The pointer entered or left the picture.
  void MouseEntered();
  void MouseExited();
  // The operator takes the keyboard back while the pointer stays over the picture: as when
  // it leaves for good, at once (the desktop's shortcuts back on, held keys and buttons
  // released on the remote side); keys then stay here until the pointer enters again.
  void TakeKeyboardBack();
  // A move (or drag): inside is whether the point lies on the picture; view is the point in
  // picture coordinates, screen the same point on the desktop.
  void MouseMoved(bool inside, RDCPoint view, RDCPoint screen);
  // Buttons by number: 0 left, 1 right, 2 middle, 3 and 4 the side buttons.
  void MouseDown(int button, bool inside);
  void MouseUp(int button, int clickCount);
  // dx, dy: the wheel's deltas; precise when they are in pixels, else in lines.
  void ScrollWheel(double dx, double dy, bool precise, bool invertedFromDevice, uint64_t modifierFlags, bool inside);
  void KeyDown(uint32_t virtualKey);
  void KeyUp(uint32_t virtualKey);
  // A shortcut key: down and up at once; always handled, so no shortcut reaches the menus.
  bool PerformKeyEquivalent(uint32_t virtualKey);
  // A modifier key changed the flags.
  void FlagsChanged(uint32_t virtualKey, uint64_t flags);
  void SendCtrlAltDel();

  // The timers' handlers.
  void EnterTimerFired();
  void LeaveTimerFired();
  void MouseTimerFired();

  // State, for the window and tests.
  RDCPoint RemoteCursorPosition() const;
  const std::vector<std::pair<uint16_t, bool>>& MouseButtonEvents() const;
  uint64_t KeyFlags() const;

 private:
  void QueueButton(uint16_t bits, bool down);
  void StartMouseTimer();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
