#pragma once
// The shell's timers and what keeps the session alive across a gap: the continuity timer
// (a tick every second; a tick late by more than half a minute means the process stood
// still), the sleep watcher, the settling timer after the main window's resizing, the
// progress bar's animation timer and the elapsed-time clock of remote control. The
// controller owns the timers and the watcher; what each drives is the shell's, given as
// actions.
//
// Threads: the main thread only. Ownership: the shell owns the controller; the timers are
// its Qt children (their pointers read as null once a stopped timer is gone).
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

#include "app/Lifecycle.h"

namespace platform::ui {
class SleepWatcher;
}

namespace vn::app {

// What the timers and the watcher drive: the shell's operations.
struct LifecycleActions {
  std::function<void()> continuityTick;
  std::function<void(bool sleeping)> sleep;
  std::function<void()> resizeSettled;
  std::function<void()> progressStep;
};

class LifecycleController final : public QObject {
 public:
  explicit LifecycleController(LifecycleActions actions, QObject* parent = nullptr);
  ~LifecycleController() override;

  // A new continuity timer (the previous one goes), counting from now.
  void startContinuity();
  void stopContinuity();
  // True when the process stood still since the previous tick.
  bool continuityGap() { return continuity_.tick(); }

  // The system's sleep and wake notices, watched from the first call until stopWatchingSleep.
  void watchSleep();
  void stopWatchingSleep();

  // Restarts the one-shot settling timer (0.1 s after the last resize step); stopResizeSettle
  // stops it without dropping it.
  void settleResize();
  void stopResizeSettle();

  // The progress bar's animation: a repeating 0.1 s timer, restarted by every start.
  void startProgress();
  void stopProgress();

  // The elapsed-time clock of remote control stops (no timer of the shell starts it).
  void stopElapsedClock();

  // The timers, for tests that look at them.
  QTimer* continuityTimer() const { return continuityTimer_; }
  QTimer* resizeTimer() const { return resizeTimer_; }
  QTimer* progressTimer() const { return progressTimer_; }

 private:
  LifecycleActions actions_;
  ContinuityMonitor continuity_;
  std::unique_ptr<platform::ui::SleepWatcher> sleepWatcher_;
  QPointer<QTimer> continuityTimer_;
  QPointer<QTimer> resizeTimer_;
  QPointer<QTimer> progressTimer_;
  QPointer<QTimer> rcTimer_;
};

}  // namespace vn::app
