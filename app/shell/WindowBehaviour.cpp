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
#include "app/shell/LifecycleController.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "app/Localizer.h"
#include "app/shell/ViewSettings.h"
#include "app/views/FileTransferHint.h"
#include "platform/ui/UserDefaults.h"

namespace vn::app {
namespace {

// Turns the main window's events into AppDelegate's window callbacks.
class WindowEvents final : public QObject {
 public:
  // The filter is a child of the window, so it needs no deletion of its own. The native handle may
  // not exist yet at this point, which is why watchHandle runs again on later events.
  WindowEvents(QMainWindow* window, AppDelegate& app) : QObject(window), window_(window), app_(app) {
    window->installEventFilter(this);
    watchHandle();
  }

 protected:
  // Returns false for everything but Close, so the window still handles its own events after the
  // callbacks have run.
  bool eventFilter(QObject* o, QEvent* e) override {
    if (o == window_) {
      switch (e->type()) {
        case QEvent::WindowStateChange: {
          // The event carries the state before the change while windowState() already gives the
          // new one. Comparing single bits keeps other changes quiet: going from maximised to
          // maximised plus full screen calls only the enter callback.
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
          // The answer is not used; ignoring the event and returning true keep the window open.
          app_.windowShouldClose();
          return true;
        case QEvent::Show:
        case QEvent::WinIdChange: watchHandle(); break;
        default: break;
      }
    } else if (o == handle_ && e->type() == QEvent::Expose) {
      // Expose events also arrive while the window is already showing, so only the step from not
      // exposed to exposed triggers a new layout.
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
    // Starts from the handle's present state, so a handle that is already exposed doesn't count as
    // newly visible at its next Expose.
    exposed_ = h->isExposed();
    h->installEventFilter(this);
  }

  QMainWindow* window_;
  AppDelegate& app_;
  // Becomes null when Qt destroys the native window, so watchHandle never removes its filter from
  // a deleted object.
  QPointer<QWindow> handle_;
  bool exposed_ = false;
};

}  // namespace

WindowProgress::WindowProgress(std::function<void(bool)> running, std::function<void(uint64_t)> counted,
                               QObject* parent)
    : QObject(parent), running_(std::move(running)), counted_(std::move(counted)) {}

void WindowProgress::rdcWindowStartsOperation(RDCWindow*) {
  running_(true);
  count_.start();
  counted_(count_.count());
}

void WindowProgress::rdcWindowFinishedOperation(RDCWindow*) {
  // With two operations running, the first finish takes the count from 2 to 1 and the bar stays;
  // the second reaches 0 and stops it. A surplus finish reports 0 again but doesn't call running_.
  const bool idle = count_.finish();
  counted_(count_.count());
  if (idle) running_(false);
}

}  // namespace vn::app

void AppDelegate::installWindowBehaviour(QMainWindow* mainWindow) {
  toolbar_->ensureProgressIndicator(mainWindow);
  new vn::app::WindowEvents(mainWindow, *this);
}

void AppDelegate::windowDidEnterFullScreen() {
  mainMenu_->showFullScreen(true);
  defaults().setObject("FullScreen", true);
  reloadLayout();
  // Visibility is tested now, but the work is posted and captures only this, so it doesn't depend
  // on the hint pointer found here.
  if (auto* hint = workspace_->fileTransferHint(); hint && hint->isVisible())
    postWhileAlive([this] { workspace_->recreateFileTransferHint(); });
}

void AppDelegate::windowDidExitFullScreen() {
  mainMenu_->showFullScreen(false);
  defaults().setObject("FullScreen", false);
  reloadLayout();
}

void AppDelegate::windowDidResize() {
  adjustToolbar();
  // Work that is only needed once the size has settled waits for resizeTimerFired.
  lifecycle_->settleResize();
  if (auto* hint = workspace_->fileTransferHint(); hint && hint->isVisible())
    postWhileAlive([this] { workspace_->moveFileTransferHint(); });
}

void AppDelegate::windowDidBecomeVisible() { reloadLayout(); }

bool AppDelegate::windowShouldClose() {
  saveWindowFrame();  // the window stays open, so its own close never saves the frame
  // The termination steps of the start-up (terminateHook) end the application; without
  // them the main loop just quits.
  postWhileAlive([this] {
    // The hook is looked up when the posted step runs, so one set after the close request still
    // takes effect.
    if (terminateHook)
      terminateHook();
    else
      QCoreApplication::quit();
  });
  return false;
}

void AppDelegate::resizeTimerFired() {
  // Stopped first, so one settled resize leads to one pass of measuring.
  lifecycle_->stopResizeSettle();
  workspacePresenter_->updateChatLayout();
  if (workspace_->demoPlayerView()) workspacePresenter_->adjustDemoPlayer();
}

void AppDelegate::progressTimerFired() { toolbar_->stepProgress(); }

RDCWindowDelegate* AppDelegate::rdcWindowDelegate() {
  // Made on first use as a child of this object; later calls return the same counter, so all
  // remote windows share one count.
  if (!windowProgress_)
    windowProgress_ = new vn::app::WindowProgress(
        [this](bool running) {
          // The bar shows at every start and its animation restarts; it stops and hides once idle.
          if (running) {
            toolbar_->showProgress(true);
            lifecycle_->startProgress();
          } else {
            lifecycle_->stopProgress();
            toolbar_->showProgress(false);
          }
        },
        [this](uint64_t count) { st().progressRequestsCount = count; }, this);
  return windowProgress_;
}
