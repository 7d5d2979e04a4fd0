#include "rdc/frontend/RDCInputFilter.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWindow>
#include <QWheelEvent>
#include <QtGui/qguiapplication_platform.h>

#include "platform/x11/HeldKeys.h"
#include "rdc/keys/KeyTables.h"

namespace {

class QtInputTimer : public RDCInputTimer {
 public:
  explicit QtInputTimer(std::function<void()> onFire) {
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, [onFire = std::move(onFire)] { onFire(); });
  }
  void Start(int ms) override { timer_.start(ms); }
  void Stop() override { timer_.stop(); }
  bool IsActive() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};

// The modifier flag a modifier key sets; 0 for other keys.
uint64_t ModifierMask(uint32_t virtualKey) {
  switch (virtualKey) {
    case 56: case 60: return RDCWindowInput::kShift;
    case 59: case 62: return RDCWindowInput::kControl;
    case 58: case 61: return RDCWindowInput::kOption;
    case 55: case 54: return RDCWindowInput::kCommand;
    case 57: return RDCWindowInput::kCapsLock;
    case 63: return RDCWindowInput::kFunction;
    default: return 0;
  }
}

int ButtonNumber(Qt::MouseButton button) {
  switch (button) {
    case Qt::LeftButton: return 0;
    case Qt::RightButton: return 1;
    case Qt::MiddleButton: return 2;
    case Qt::BackButton: return 3;
    case Qt::ForwardButton: return 4;
    default: return 5;
  }
}

RDCPoint ToPoint(const QPoint& p) { return {p.x(), p.y()}; }

}  // namespace

RDCInputTimerFactory RDCInputFilter::QtTimers() {
  return [](std::function<void()> onFire) -> std::unique_ptr<RDCInputTimer> {
    return std::make_unique<QtInputTimer>(std::move(onFire));
  };
}

RDCInputPlatform RDCInputFilter::DesktopPlatform(QWidget* window) {
  RDCInputPlatform platform;
  QPointer<QWidget> w(window);
  platform.setGlobalHotKeysOff = [w](bool off) {
    if (!w) return;
    if (off)
      w->grabKeyboard();
    else
      w->releaseKeyboard();
  };
  platform.buttonsDown = [] {
    const Qt::MouseButtons b = QGuiApplication::mouseButtons();
    uint16_t bits = 0;
    if (b & Qt::LeftButton) bits |= 0x01;
    if (b & Qt::MiddleButton) bits |= 0x02;
    if (b & Qt::RightButton) bits |= 0x04;
    return bits;
  };
  platform.isKeyDown = [](uint32_t virtualKey) {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->display()) return false;
    const auto held = platform::x11::HeldKeyCodes(x11->display());
    for (uint32_t code = 8; code < held.size(); ++code)
      if (held.test(code) && kelmark::rdc::keys::X11KeyCodeToVirtualKey(code) == virtualKey) return true;
    return false;
  };
  return platform;
}

RDCInputFilter::RDCInputFilter(QWidget* picture, std::initializer_list<QWidget*> others,
                               std::unique_ptr<RDCWindowInput> input, QObject* parent)
    : QObject(parent), picture_(picture), input_(std::move(input)) {
  picture->setMouseTracking(true);
  picture->installEventFilter(this);
  for (QWidget* w : others)
    if (w) w->installEventFilter(this);
}

RDCInputFilter::~RDCInputFilter() = default;

bool RDCInputFilter::Inside(const QPoint& viewPos) const { return picture_ && picture_->rect().contains(viewPos); }

bool RDCInputFilter::eventFilter(QObject* watched, QEvent* event) {
  if (!picture_) return false;
  switch (event->type()) {
    case QEvent::Enter:
      if (watched == picture_) {
        keysTakenBack_ = false;
        if (!input_->MouseTrack()) SyncHeldModifiers();
        input_->MouseEntered();
      }
      return false;
    case QEvent::Leave:
      if (watched == picture_) input_->MouseExited();
      return false;
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      const QPoint global = e->globalPosition().toPoint();
      const QPoint view = picture_->mapFromGlobal(global);
      input_->MouseMoved(Inside(view), ToPoint(view), ToPoint(global));
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* e = static_cast<QMouseEvent*>(event);
      const QPoint view = picture_->mapFromGlobal(e->globalPosition().toPoint());
      const int button = ButtonNumber(e->button());
      // A click on the picture gives it the keyboard again after the operator took it back.
      if (keysTakenBack_ && Inside(view)) {
        keysTakenBack_ = false;
        SyncHeldModifiers();
        input_->MouseEntered();
      }
      // X11 has no click count: the second press of a double click arrives as its own
      // event, and its release carries the marker.
      pendingDoubleClick_ = event->type() == QEvent::MouseButtonDblClick ? button : -1;
      input_->MouseDown(button, Inside(view));
      return true;
    }
    case QEvent::MouseButtonRelease: {
      auto* e = static_cast<QMouseEvent*>(event);
      const int button = ButtonNumber(e->button());
      const int clicks = pendingDoubleClick_ == button ? 2 : 1;
      if (clicks == 2) pendingDoubleClick_ = -1;
      input_->MouseUp(button, clicks);
      return true;
    }
    case QEvent::Wheel: {
      auto* e = static_cast<QWheelEvent*>(event);
      const QPoint view = picture_->mapFromGlobal(e->globalPosition().toPoint());
      const bool precise = !e->pixelDelta().isNull();
      const double dx = precise ? e->pixelDelta().x() : e->angleDelta().x() / 120.0;
      const double dy = precise ? e->pixelDelta().y() : e->angleDelta().y() / 120.0;
      const uint64_t flags = (e->modifiers() & Qt::ControlModifier) ? RDCWindowInput::kControl : 0;
      input_->ScrollWheel(dx, dy, precise, e->inverted(), flags, Inside(view));
      return true;
    }
    case QEvent::DragEnter:
      input_->SetDrag(true);  // a file drag: buttons held on entry belong to it
      return false;
    case QEvent::DragLeave:
    case QEvent::Drop:
      input_->SetDrag(false);
      return false;
    case QEvent::ShortcutOverride:
      // Shortcut keys go to the remote side while the pointer is over the picture (the one
      // that takes the keyboard back comes here as a key press).
      if (input_->MouseTrack()) {
        event->accept();
        return true;
      }
      return false;
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      // A key that the focused widget ignores travels up through the other widgets watched
      // here: while the pointer is over the picture it is taken at the first of them, else
      // it is seen only once it reaches the window, so that a key changes the flags once.
      if (!input_->MouseTrack() && watched != picture_->window()) return false;
      if (input_->MouseTrack() && event->type() == QEvent::KeyPress &&
          static_cast<QKeyEvent*>(event)->keyCombination() == kTakeKeysBack) {
        TakeKeyboardBack();
        return true;
      }
      return OnKey(event, event->type() == QEvent::KeyPress);
    default:
      return false;
  }
}

void RDCInputFilter::TakeKeyboardBack() {
  keysTakenBack_ = true;
  input_->TakeKeyboardBack();
  // The window this one belongs to (an embedded screen's main window) gets the keyboard, so
  // that its menus and shortcuts answer.
  QWidget* window = picture_->window();
  QWindow* handle = window->windowHandle();
  QWindow* owner = handle && handle->transientParent() ? handle->transientParent() : handle;
  if (owner) owner->requestActivate();
}

// The window sees only the key events of the time it had the keyboard: a modifier pressed
// while another window had it would be sent as held on entry and then never released. On
// entry the held modifiers are taken from the desktop, and the flags follow them unsent.
void RDCInputFilter::SyncHeldModifiers() {
  bool known = false;
  for (uint32_t key : {56u, 60u, 59u, 62u, 58u, 61u, 55u, 54u, 63u}) {
    const std::optional<bool> down = input_->IsKeyDown(key);
    if (!down) continue;
    known = true;
    if (*down)
      heldModifiers_.insert(key);
    else
      heldModifiers_.erase(key);
  }
  if (known) input_->FlagsChanged(0, Flags());
}

uint64_t RDCInputFilter::Flags() const {
  uint64_t flags = capsLock_ ? RDCWindowInput::kCapsLock : 0;
  for (uint32_t held : heldModifiers_) flags |= ModifierMask(held);
  return flags;
}

bool RDCInputFilter::OnKey(QEvent* event, bool press) {
  auto* e = static_cast<QKeyEvent*>(event);
  const uint32_t key = kelmark::rdc::keys::X11KeyCodeToVirtualKey(e->nativeScanCode());
  const uint64_t mask = ModifierMask(key);
  if (mask != 0) {
    if (e->isAutoRepeat()) return true;
    if (mask == RDCWindowInput::kCapsLock) {
      if (press) capsLock_ = !capsLock_;
    } else if (press) {
      heldModifiers_.insert(key);
    } else {
      heldModifiers_.erase(key);
    }
    input_->FlagsChanged(key, Flags());
    return input_->MouseTrack();
  }
  // X11 repeats a held key as pairs of release and press; only the presses go out, as the
  // repeated key-downs of a held key.
  if (e->isAutoRepeat() && !press) return input_->MouseTrack();
  if (press)
    input_->KeyDown(key);
  else
    input_->KeyUp(key);
  return input_->MouseTrack();
}
