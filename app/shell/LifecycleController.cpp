// The shell's timers, the continuity check and the sleep watcher.
#include "app/shell/LifecycleController.h"

#include <QDBusConnection>
#include <QTimer>

#include "platform/ui/SleepWatcher.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {
namespace {

// Turns timer ticks and sleep notices into calls of the shell's actions. The continuity and
// progress timers are dropped on stop and made anew on start, while the resize timer is made once
// and reused. Timers are children of the controller and the watcher is its member, so their
// callbacks can capture this.
constexpr int kContinuityTickMs = 1000;
constexpr int kWindowTimerMs = 100;  // the resize settling and the progress bar's step

// deleteLater lets a timer be dropped from within its own timeout; stopping it first prevents
// further ticks until the deletion, and the null pointer makes the next start create a new one.
void Drop(QPointer<QTimer>& timer) {
  if (!timer) return;
  timer->stop();
  timer->deleteLater();
  timer = nullptr;
}

}  // namespace

LifecycleController::LifecycleController(LifecycleActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

// Defined here because the header only forward-declares SleepWatcher, and unique_ptr needs the
// complete type to delete it.
LifecycleController::~LifecycleController() = default;

void LifecycleController::startContinuity() {
  VN_CHECK_MAIN_THREAD();
  // Starts the measurement afresh, so time spent stopped is not taken for a gap.
  continuity_.reset();
  if (continuityTimer_) continuityTimer_->deleteLater();
  continuityTimer_ = new QTimer(this);
  continuityTimer_->setInterval(kContinuityTickMs);
  connect(continuityTimer_, &QTimer::timeout, this, [this] { actions_.continuityTick(); });
  continuityTimer_->start();
}

void LifecycleController::stopContinuity() { Drop(continuityTimer_); }

void LifecycleController::watchSleep() {
  // Keeps a single watcher, so repeated calls do not double the sleep notices.
  if (sleepWatcher_) return;
  sleepWatcher_ = std::make_unique<platform::ui::SleepWatcher>(QDBusConnection::systemBus(),
                                                               [this](bool sleeping) { actions_.sleep(sleeping); });
}

void LifecycleController::stopWatchingSleep() { sleepWatcher_.reset(); }

// Resize steps at 0, 60 and 120 ms give one resizeSettled call, at about 220 ms.
void LifecycleController::settleResize() {
  if (!resizeTimer_) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(kWindowTimerMs);
    connect(timer, &QTimer::timeout, this, [this] { actions_.resizeSettled(); });
    resizeTimer_ = timer;
  }
  resizeTimer_->start();  // restarts a pending one: the settling work waits for the last step
}

void LifecycleController::stopResizeSettle() {
  if (resizeTimer_) resizeTimer_->stop();
}

void LifecycleController::startProgress() {
  if (!progressTimer_) {
    auto* timer = new QTimer(this);
    timer->setInterval(kWindowTimerMs);
    connect(timer, &QTimer::timeout, this, [this] { actions_.progressStep(); });
    progressTimer_ = timer;
  }
  progressTimer_->start();  // a running timer restarts; the bar keeps its position
}

void LifecycleController::stopProgress() { Drop(progressTimer_); }

void LifecycleController::stopElapsedClock() { Drop(rcTimer_); }

}  // namespace vn::app
