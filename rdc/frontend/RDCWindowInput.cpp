/*
 * Gates, batches and replays a window's input events for the front end set as owner. MouseEntered
 * and MouseExited flip mouseTrack, which decides whether presses, keys and wheel steps are
 * forwarded, and each stops the other's timer, so only the last crossing takes effect. Moves and
 * buttons gather in remoteCursor and buttonEvents until MouseTimerFired flushes them; keys and
 * wheel bypass that queue. Without an owner nothing is sent.
 */
#include "rdc/frontend/RDCWindowInput.h"

#include <cmath>
#include <vector>

#include "rdc/keys/KeyTables.h"
#include "rdc/session/RDCClientBackend.h"

using kelmark::rdc::keys::VirtualKeyToUsage;

namespace {

// Sent as held when the pointer enters: shift, control, option, command (left and right),
// and the PC application key.
constexpr uint32_t kEnterKeys[] = {56, 60, 59, 62, 58, 61, 55, 54, 110};
// Released when the pointer leaves for good: control, shift, option, command, left and right.
constexpr uint32_t kLeaveUsages[] = {224, 228, 226, 230, 225, 229, 227, 231};
constexpr uint64_t kModifierMasks[] = {
    RDCWindowInput::kCapsLock, RDCWindowInput::kShift,      RDCWindowInput::kControl, RDCWindowInput::kOption,
    RDCWindowInput::kCommand,  RDCWindowInput::kNumericPad, RDCWindowInput::kHelp,    RDCWindowInput::kFunction};

uint16_t ButtonBits(int button) {
  switch (button) {
    case 0: return 0x01;
    case 1: return 0x04;
    case 3: return 0x20;
    case 4: return 0x40;
    default: return 0x02;
  }
}

}  // namespace

struct RDCWindowInput::Impl {
  RDCInputPlatform platform;
  std::unique_ptr<RDCInputTimer> enterTimer, leaveTimer, mouseTimer;
  RDCClientFrontendBase* owner = nullptr;
  RDCPoint remoteCursor = kNoPosition;
  // Waiting button changes in arrival order, as bits and pressed; 0x8000 in the bits marks a
  // double click.
  std::vector<std::pair<uint16_t, bool>> buttonEvents;
  std::atomic<bool> mouseTrack{false};  // read by the session from any thread
  bool drag = false;
  uint64_t keyFlags = 0;
};

RDCWindowInput::RDCWindowInput(const RDCInputTimerFactory& timers, RDCInputPlatform platform)
    : impl_(std::make_unique<Impl>()) {
  impl_->platform = std::move(platform);
  impl_->enterTimer = timers([this] { EnterTimerFired(); });
  impl_->leaveTimer = timers([this] { LeaveTimerFired(); });
  impl_->mouseTimer = timers([this] { MouseTimerFired(); });
}

void RDCWindowInput::SetOwner(RDCClientFrontendBase* owner) { impl_->owner = owner; }
RDCClientFrontendBase* RDCWindowInput::Owner() const { return impl_->owner; }
bool RDCWindowInput::MouseTrack() const { return impl_->mouseTrack; }
void RDCWindowInput::SetDrag(bool drag) { impl_->drag = drag; }
std::optional<bool> RDCWindowInput::IsKeyDown(uint32_t virtualKey) const {
  if (!impl_->platform.isKeyDown) return std::nullopt;
  return impl_->platform.isKeyDown(virtualKey);
}
RDCPoint RDCWindowInput::RemoteCursorPosition() const { return impl_->remoteCursor; }
const std::vector<std::pair<uint16_t, bool>>& RDCWindowInput::MouseButtonEvents() const { return impl_->buttonEvents; }
uint64_t RDCWindowInput::KeyFlags() const { return impl_->keyFlags; }

RDCWindowInput::~RDCWindowInput() = default;

void RDCWindowInput::MouseEntered() {
  impl_->mouseTrack = true;
  if (impl_->platform.pointerInside) impl_->platform.pointerInside(true);
  impl_->leaveTimer->Stop();
  impl_->enterTimer->Start(kEnterMs);
}

void RDCWindowInput::MouseExited() {
  impl_->mouseTrack = false;
  if (impl_->platform.pointerInside) impl_->platform.pointerInside(false);
  impl_->enterTimer->Stop();
  impl_->leaveTimer->Start(kLeaveMs);
}

void RDCWindowInput::TakeKeyboardBack() {
  impl_->mouseTrack = false;
  if (impl_->platform.pointerInside) impl_->platform.pointerInside(false);
  impl_->enterTimer->Stop();
  impl_->leaveTimer->Stop();
  // mouseTrack is already false here, since LeaveTimerFired releases nothing while the session
  // still reports tracking; the direct call skips the 100 ms wait.
  LeaveTimerFired();
}

void RDCWindowInput::EnterTimerFired() {
  if (impl_->platform.setGlobalHotKeysOff) impl_->platform.setGlobalHotKeysOff(true);
  if (!impl_->owner) return;
  // During a drag the held buttons are not sent again. Otherwise each goes separately: 0x05 gives
  // a press of 0x01, then one of 0x04.
  if (!impl_->drag && impl_->platform.buttonsDown) {
    const uint16_t held = impl_->platform.buttonsDown();
    for (uint16_t bit : {uint16_t{0x01}, uint16_t{0x04}, uint16_t{0x02}})
      if (held & bit) impl_->owner->SendMouseButtonDown(bit);
  }
  if (impl_->platform.isKeyDown)
    for (uint32_t key : kEnterKeys)
      if (impl_->platform.isKeyDown(key)) impl_->owner->SendKeyDown(VirtualKeyToUsage(key));
}

void RDCWindowInput::LeaveTimerFired() {
  // Comes before both early returns, so this happens even with no owner or while another window is
  // tracking.
  if (impl_->platform.setGlobalHotKeysOff) impl_->platform.setGlobalHotKeysOff(false);
  if (!impl_->owner) return;
  // The pointer may have moved on to the window of another monitor of the same host.
  const auto& session = impl_->owner->GetBackend();
  if (session && session->IsMouseTracking()) return;
  for (uint16_t bit : {uint16_t{0x01}, uint16_t{0x02}, uint16_t{0x04}}) impl_->owner->SendMouseButtonUp(bit);
  for (uint32_t usage : kLeaveUsages) impl_->owner->SendKeyUp(usage);
  // Any other key pressed over the picture and still down: its release would come while the
  // pointer is elsewhere, where keys are not sent, and it would stay down on the remote side.
  std::vector<uint32_t> held;
  for (const auto& [usage, down] : impl_->owner->HeldKeys)
    if (down) held.push_back(usage);
  // Sent from a copy, so the loop stays valid if SendKeyUp changes HeldKeys.
  for (uint32_t usage : held) impl_->owner->SendKeyUp(usage);
}

void RDCWindowInput::MouseMoved(bool inside, RDCPoint view, RDCPoint screen) {
  // Any move, even outside the picture, cancels a pending leave, so a drag across the edge keeps
  // its button held.
  impl_->leaveTimer->Stop();
  if (!impl_->owner) return;
  RDCPoint remote;
  if (impl_->mouseTrack && inside) {
    remote = impl_->owner->ViewToRemote(view);
  } else {
    // Outside the picture the session places the point; one it cannot map is dropped and the last
    // waiting position stays.
    const auto& session = impl_->owner->GetBackend();
    if (!session || !session->ScreenToRemotePoint(screen, remote)) return;
  }
  impl_->remoteCursor = remote;
  StartMouseTimer();
}

void RDCWindowInput::MouseDown(int button, bool inside) {
  if (!impl_->mouseTrack || !inside) return;
  QueueButton(ButtonBits(button), true);
}

// Unlike MouseDown this has no inside or tracking test, so a button pressed on the picture and let
// go elsewhere is still released. A clickCount of 2 on button 0 queues 0x01 up, then 0x8001.
void RDCWindowInput::MouseUp(int button, int clickCount) {
  const uint16_t bits = ButtonBits(button);
  impl_->buttonEvents.emplace_back(bits, false);
  if (clickCount > 1) impl_->buttonEvents.emplace_back(static_cast<uint16_t>(0x8000 | bits), true);
  StartMouseTimer();
}

void RDCWindowInput::QueueButton(uint16_t bits, bool down) {
  impl_->buttonEvents.emplace_back(bits, down);
  StartMouseTimer();
}

void RDCWindowInput::StartMouseTimer() {
  // A running timer is left alone: restarting it on every move would put the batch off for as long
  // as the pointer keeps moving.
  if (!impl_->mouseTimer->IsActive()) impl_->mouseTimer->Start(kMouseMs);
}

void RDCWindowInput::MouseTimerFired() {
  if (!impl_->owner) return;
  if (!(impl_->remoteCursor == kNoPosition)) {
    impl_->owner->SendMouseMove(impl_->remoteCursor);
    impl_->remoteCursor = kNoPosition;
  }
  for (const auto& [bits, down] : impl_->buttonEvents) {
    if (bits & 0x8000)
      impl_->owner->SendMouseButtons(bits);
    else if (down)
      impl_->owner->SendMouseButtonDown(bits);
    else
      impl_->owner->SendMouseButtonUp(bits);
  }
  impl_->buttonEvents.clear();
}

void RDCWindowInput::ScrollWheel(double dx, double dy, bool precise, bool inverted, uint64_t flags, bool inside) {
  if (!impl_->owner || !impl_->mouseTrack || !inside) return;
  if (!precise) {
    dx *= 20;
    dy *= 20;
  }
  const double v = (inverted && (flags & kControl)) ? -dy : dy;
  const double h = -dx;
  // Only the stronger axis is sent, which keeps slight sideways drift out of a vertical scroll;
  // equal non-zero amounts send both. Fractions are cut toward zero, so 2.7 sends 2.
  if (std::fabs(v) > std::fabs(h)) {
    impl_->owner->SendVerticalScroll(static_cast<int>(std::trunc(v)));
  } else if (std::fabs(h) > std::fabs(v)) {
    impl_->owner->SendHorizontalScroll(static_cast<int>(std::trunc(h)));
  } else if (dx != 0 && v != 0) {
    impl_->owner->SendVerticalScroll(static_cast<int>(std::trunc(v)));
    impl_->owner->SendHorizontalScroll(static_cast<int>(std::trunc(h)));
  }
}

void RDCWindowInput::KeyDown(uint32_t key) {
  if (impl_->owner && impl_->mouseTrack) impl_->owner->SendKeyDown(VirtualKeyToUsage(key));
}

void RDCWindowInput::KeyUp(uint32_t key) {
  if (impl_->owner && impl_->mouseTrack) impl_->owner->SendKeyUp(VirtualKeyToUsage(key));
}

// KeyDown and KeyUp make their own tracking test, so with the pointer elsewhere nothing is sent,
// yet the key still counts as handled.
bool RDCWindowInput::PerformKeyEquivalent(uint32_t key) {
  KeyDown(key);
  KeyUp(key);
  return true;
}

// Compares old and new flags bit by bit: a bit that appears presses the key, one that vanishes
// releases it. From 0x20000 to 0x60000 only the control bit differs, so the key goes down once.
void RDCWindowInput::FlagsChanged(uint32_t key, uint64_t flags) {
  if (impl_->owner && impl_->mouseTrack) {
    for (uint64_t mask : kModifierMasks) {
      const bool now = flags & mask, before = impl_->keyFlags & mask;
      if (now && !before)
        impl_->owner->SendKeyDown(VirtualKeyToUsage(key));
      else if (!now && before)
        impl_->owner->SendKeyUp(VirtualKeyToUsage(key));
    }
  }
  // Recorded even when nothing is sent, so the next change is compared with the latest flags, not
  // those from before the pointer left.
  impl_->keyFlags = flags;
}

// Needs no pointer over the picture, unlike the other key calls. All three keys are down together
// before the first is released.
void RDCWindowInput::SendCtrlAltDel() {
  if (!impl_->owner) return;
  constexpr uint32_t keys[] = {59, 58, 117};  // control, option, forward delete
  for (uint32_t key : keys) impl_->owner->SendKeyDown(VirtualKeyToUsage(key));
  for (uint32_t key : keys) impl_->owner->SendKeyUp(VirtualKeyToUsage(key));
}
