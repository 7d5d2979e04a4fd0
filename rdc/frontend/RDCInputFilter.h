#pragma once
// Catches the Qt input events of a remote-screen window and hands them to its
// RDCWindowInput: enter and leave of the picture, pointer moves and drags, buttons (a
// double click arrives as press, release, double-click press, release; its second release
// carries the one-off double-click marker), wheel steps, keys by their X11 key code, and
// modifier keys as changes of the modifier flags. While the pointer is over the picture,
// shortcut keys go to the remote side instead of the local menus, all but one: the
// operator's own combination kTakeKeysBack (Ctrl+Alt+Home) gives the keyboard back to this
// program (its window active, its shortcuts working) until the pointer enters the picture
// again or clicks it.
//
// Installed as an event filter on the window, its scroll area and the picture; owns the
// input it feeds. Main thread only.
#include <QKeySequence>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <set>

#include "rdc/frontend/RDCWindowInput.h"

class RDCInputFilter : public QObject {
 public:
  // The key combination that always stays with this program.
  static constexpr QKeyCombination kTakeKeysBack{Qt::ControlModifier | Qt::AltModifier, Qt::Key_Home};

  // picture: the widget showing the remote picture (its coordinates are view coordinates);
  // others: further widgets of the window whose keys and wheel are caught too.
  RDCInputFilter(QWidget* picture, std::initializer_list<QWidget*> others, std::unique_ptr<RDCWindowInput> input,
                 QObject* parent = nullptr);
  ~RDCInputFilter() override;

  RDCWindowInput* input() const { return input_.get(); }

  // Timers on the Qt event loop.
  static RDCInputTimerFactory QtTimers();
  // The desktop's state: buttons from Qt, keys from the X server when there is one; global
  // shortcuts are kept off by grabbing the keyboard for the window.
  static RDCInputPlatform DesktopPlatform(QWidget* window);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool OnKey(QEvent* event, bool press);
  void TakeKeyboardBack();
  void SyncHeldModifiers();
  uint64_t Flags() const;
  bool Inside(const QPoint& viewPos) const;

  QPointer<QWidget> picture_;
  std::unique_ptr<RDCWindowInput> input_;
  std::set<uint32_t> heldModifiers_;  // virtual key codes of modifier keys held
  bool capsLock_ = false;
  int pendingDoubleClick_ = -1;  // the button whose double-click press awaits its release
  bool keysTakenBack_ = false;   // since kTakeKeysBack, until the pointer enters or clicks
};
