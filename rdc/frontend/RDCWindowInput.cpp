#include "rdc/frontend/RDCWindowInput.h"

#include <cmath>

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

RDCWindowInput::RDCWindowInput(const RDCInputTimerFactory& timers, RDCInputPlatform platform)
    : platform_(std::move(platform)),
      enterTimer_(timers([this] { EnterTimerFired(); })),
      leaveTimer_(timers([this] { LeaveTimerFired(); })),
      mouseTimer_(timers([this] { MouseTimerFired(); })) {}

RDCWindowInput::~RDCWindowInput() = default;

void RDCWindowInput::MouseEntered() {
  mouseTrack_ = true;
  if (platform_.pointerInside) platform_.pointerInside(true);
  leaveTimer_->Stop();
  enterTimer_->Start(kEnterMs);
}

void RDCWindowInput::MouseExited() {
  mouseTrack_ = false;
  if (platform_.pointerInside) platform_.pointerInside(false);
  enterTimer_->Stop();
  leaveTimer_->Start(kLeaveMs);
}

void RDCWindowInput::EnterTimerFired() {
  if (platform_.setGlobalHotKeysOff) platform_.setGlobalHotKeysOff(true);
  if (!owner_) return;
  if (!drag_ && platform_.buttonsDown) {
    const uint16_t held = platform_.buttonsDown();
    for (uint16_t bit : {uint16_t{0x01}, uint16_t{0x04}, uint16_t{0x02}})
      if (held & bit) owner_->SendMouseButtonDown(bit);
  }
  if (platform_.isKeyDown)
    for (uint32_t key : kEnterKeys)
      if (platform_.isKeyDown(key)) owner_->SendKeyDown(VirtualKeyToUsage(key));
}

void RDCWindowInput::LeaveTimerFired() {
  if (platform_.setGlobalHotKeysOff) platform_.setGlobalHotKeysOff(false);
  if (!owner_) return;
  // The pointer may have moved on to the window of another monitor of the same host.
  const auto& session = owner_->GetBackend();
  if (session && session->IsMouseTracking()) return;
  for (uint16_t bit : {uint16_t{0x01}, uint16_t{0x02}, uint16_t{0x04}}) owner_->SendMouseButtonUp(bit);
  for (uint32_t usage : kLeaveUsages) owner_->SendKeyUp(usage);
}

void RDCWindowInput::MouseMoved(bool inside, RDCPoint view, RDCPoint screen) {
  leaveTimer_->Stop();
  if (!owner_) return;
  RDCPoint remote;
  if (mouseTrack_ && inside) {
    remote = owner_->ViewToRemote(view);
  } else {
    const auto& session = owner_->GetBackend();
    if (!session || !session->ScreenToRemotePoint(screen, remote)) return;
  }
  remoteCursor_ = remote;
  StartMouseTimer();
}

void RDCWindowInput::MouseDown(int button, bool inside) {
  if (!mouseTrack_ || !inside) return;
  QueueButton(ButtonBits(button), true);
}

void RDCWindowInput::MouseUp(int button, int clickCount) {
  const uint16_t bits = ButtonBits(button);
  buttonEvents_.emplace_back(bits, false);
  if (clickCount > 1) buttonEvents_.emplace_back(static_cast<uint16_t>(0x8000 | bits), true);
  StartMouseTimer();
}

void RDCWindowInput::QueueButton(uint16_t bits, bool down) {
  buttonEvents_.emplace_back(bits, down);
  StartMouseTimer();
}

void RDCWindowInput::StartMouseTimer() {
  if (!mouseTimer_->IsActive()) mouseTimer_->Start(kMouseMs);
}

void RDCWindowInput::MouseTimerFired() {
  if (!owner_) return;
  if (!(remoteCursor_ == kNoPosition)) {
    owner_->SendMouseMove(remoteCursor_);
    remoteCursor_ = kNoPosition;
  }
  for (const auto& [bits, down] : buttonEvents_) {
    if (bits & 0x8000)
      owner_->SendMouseButtons(bits);
    else if (down)
      owner_->SendMouseButtonDown(bits);
    else
      owner_->SendMouseButtonUp(bits);
  }
  buttonEvents_.clear();
}

void RDCWindowInput::ScrollWheel(double dx, double dy, bool precise, bool inverted, uint64_t flags, bool inside) {
  if (!owner_ || !mouseTrack_ || !inside) return;
  if (!precise) {
    dx *= 20;
    dy *= 20;
  }
  const double v = (inverted && (flags & kControl)) ? -dy : dy;
  const double h = -dx;
  if (std::fabs(v) > std::fabs(h)) {
    owner_->SendVerticalScroll(static_cast<int>(std::trunc(v)));
  } else if (std::fabs(h) > std::fabs(v)) {
    owner_->SendHorizontalScroll(static_cast<int>(std::trunc(h)));
  } else if (dx != 0 && v != 0) {
    owner_->SendVerticalScroll(static_cast<int>(std::trunc(v)));
    owner_->SendHorizontalScroll(static_cast<int>(std::trunc(h)));
  }
}

void RDCWindowInput::KeyDown(uint32_t key) {
  if (owner_ && mouseTrack_) owner_->SendKeyDown(VirtualKeyToUsage(key));
}

void RDCWindowInput::KeyUp(uint32_t key) {
  if (owner_ && mouseTrack_) owner_->SendKeyUp(VirtualKeyToUsage(key));
}

bool RDCWindowInput::PerformKeyEquivalent(uint32_t key) {
  KeyDown(key);
  KeyUp(key);
  return true;
}

void RDCWindowInput::FlagsChanged(uint32_t key, uint64_t flags) {
  if (owner_ && mouseTrack_) {
    for (uint64_t mask : kModifierMasks) {
      const bool now = flags & mask, before = keyFlags_ & mask;
      if (now && !before)
        owner_->SendKeyDown(VirtualKeyToUsage(key));
      else if (!now && before)
        owner_->SendKeyUp(VirtualKeyToUsage(key));
    }
  }
  keyFlags_ = flags;
}

void RDCWindowInput::SendCtrlAltDel() {
  if (!owner_) return;
  constexpr uint32_t keys[] = {59, 58, 117};  // control, option, forward delete
  for (uint32_t key : keys) owner_->SendKeyDown(VirtualKeyToUsage(key));
  for (uint32_t key : keys) owner_->SendKeyUp(VirtualKeyToUsage(key));
}
