// The main window's callbacks and the progress bar of the remote windows' operations.
#include "app/shell/WindowBehaviour.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "app/AppDelegate.h"
#include "app/shell/MainMenuController.h"
#include "app/Localizer.h"
#include "app/shell/ViewSettings.h"
#include "app/views/FileTransferHint.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/UserDefaults.h"

namespace vn::app {
namespace {

constexpr int kTimerMs = 100;

// The bar, and the status bar that carries only it, shown or hidden together.
void ShowBar(QProgressBar* bar, bool on) {
  if (!bar) return;
  bar->setVisible(on);
  if (auto* status = qobject_cast<QStatusBar*>(bar->parentWidget())) status->setVisible(on);
}

// Turns the main window's events into AppDelegate's window callbacks.
class WindowEvents final : public QObject {
 public:
  WindowEvents(QMainWindow* window, AppDelegate& app) : QObject(window), window_(window), app_(app) {
    window->installEventFilter(this);
    watchHandle();
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == window_) {
      switch (e->type()) {
        case QEvent::WindowStateChange: {
          auto old = static_cast<QWindowStateChangeEvent*>(e)->oldState();
          auto now = window_->windowState();
          if (!(old & Qt::WindowFullScreen) && (now & Qt::WindowFullScreen)) app_.windowDidEnterFullScreen();
          if ((old & Qt::WindowFullScreen) && !(now & Qt::WindowFullScreen)) app_.windowDidExitFullScreen();
          if ((old & Qt::WindowMinimized) && !(now & Qt::WindowMinimized)) app_.windowDidBecomeVisible();
          break;
        }
        case QEvent::Resize: app_.windowDidResize(); break;
        case QEvent::Close:
          // The close button ends the application; the window itself stays open until then.
          e->ignore();
          app_.windowShouldClose();
          return true;
        case QEvent::Show:
        case QEvent::WinIdChange: watchHandle(); break;
        default: break;
      }
    } else if (o == handle_ && e->type() == QEvent::Expose) {
      const bool exposed = handle_->isExposed();
      if (exposed && !exposed_) app_.windowDidBecomeVisible();
      exposed_ = exposed;
    }
    return false;
  }

 private:
  void watchHandle() {
    QWindow* h = window_->windowHandle();
    if (!h || h == handle_) return;
    if (handle_) handle_->removeEventFilter(this);
    handle_ = h;
    exposed_ = h->isExposed();
    h->installEventFilter(this);
  }

  QMainWindow* window_;
  AppDelegate& app_;
  QPointer<QWindow> handle_;
  bool exposed_ = false;
};

}  // namespace

double NextProgressValue(double value, double minimum, double maximum) {
  const double step = (maximum - minimum) / 10;
  if (maximum < value + step) value = minimum;
  return value + step;
}

WindowProgress::WindowProgress(AppDelegate& app) : QObject(&app), app_(app) {}

void WindowProgress::rdcWindowStartsOperation(RDCWindow*) {
  ShowBar(app_.progressIndicator, true);
  if (!app_.progressTimer) {
    auto* timer = new QTimer(&app_);
    timer->setInterval(kTimerMs);
    QObject::connect(timer, &QTimer::timeout, &app_, [a = &app_] { a->progressTimerFired(); });
    app_.progressTimer = timer;
  }
  app_.progressTimer->start();  // a running timer restarts; the bar keeps its position
  count_.start();
  app_.st().progressRequestsCount = count_.count();
}

void WindowProgress::rdcWindowFinishedOperation(RDCWindow*) {
  const bool idle = count_.finish();
  app_.st().progressRequestsCount = count_.count();
  if (!idle) return;
  if (app_.progressTimer) {
    app_.progressTimer->stop();
    app_.progressTimer->deleteLater();
    app_.progressTimer = nullptr;
  }
  ShowBar(app_.progressIndicator, false);
}

}  // namespace vn::app

void AppDelegate::installWindowBehaviour(QMainWindow* mainWindow) {
  if (!progressIndicator) {
    auto* bar = new QProgressBar;
    bar->setObjectName("progressIndicator");
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(20);
    bar->hide();
    mainWindow->statusBar()->addPermanentWidget(bar, 1);
    mainWindow->statusBar()->setSizeGripEnabled(false);
    progressIndicator = bar;
  }
  if (auto* status = qobject_cast<QStatusBar*>(progressIndicator->parentWidget())) status->hide();
  new vn::app::WindowEvents(mainWindow, *this);
}

void AppDelegate::windowDidEnterFullScreen() {
  mainMenu_->showFullScreen(true);
  defaults().setObject("FullScreen", true);
  reloadLayout();
  if (fileTransferHintWC && fileTransferHintWC->isVisible())
    platform::ui::MainQueue::Post([this] { recreateFileTransferHint(); });
}

void AppDelegate::windowDidExitFullScreen() {
  mainMenu_->showFullScreen(false);
  defaults().setObject("FullScreen", false);
  reloadLayout();
}

void AppDelegate::windowDidResize() {
  adjustToolbar();
  if (!resizeTimer) {
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(vn::app::kTimerMs);
    connect(timer, &QTimer::timeout, this, &AppDelegate::resizeTimerFired);
    resizeTimer = timer;
  }
  resizeTimer->start();  // restarts a pending one: the settling work waits for the last step
  if (fileTransferHintWC && fileTransferHintWC->isVisible())
    platform::ui::MainQueue::Post([this] { moveFileTransferHint(); });
}

void AppDelegate::windowDidBecomeVisible() { reloadLayout(); }

bool AppDelegate::windowShouldClose() {
  saveWindowFrame();  // the window stays open, so its own close never saves the frame
  // The termination steps of the start-up (terminateHook) end the application; without
  // them the main loop just quits.
  platform::ui::MainQueue::Post([this] {
    if (terminateHook)
      terminateHook();
    else
      QCoreApplication::quit();
  });
  return false;
}

void AppDelegate::resizeTimerFired() {
  if (resizeTimer) resizeTimer->stop();
  updateChatLayout();
  if (demoPlayerView) adjustDemoPlayer();
}

void AppDelegate::progressTimerFired() {
  if (!progressIndicator) return;
  auto* bar = progressIndicator.data();
  const double value = std::max(bar->value(), bar->minimum());
  bar->setValue(static_cast<int>(vn::app::NextProgressValue(value, bar->minimum(), bar->maximum())));
}

RDCWindowDelegate* AppDelegate::rdcWindowDelegate() {
  if (!windowProgress_) windowProgress_ = new vn::app::WindowProgress(*this);
  return windowProgress_;
}
