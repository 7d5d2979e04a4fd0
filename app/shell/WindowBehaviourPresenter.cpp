// The main window's callbacks, its own menu entries and the progress bar of the remote
// windows' operations.
#include "app/shell/WindowBehaviourPresenter.h"

#include <QAction>
#include <QEvent>
#include <QKeySequence>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include "app/AppDelegateState.h"
#include "app/Localizer.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/WindowBehaviour.h"
#include "app/shell/WorkspaceController.h"
#include "app/views/FileTransferHint.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"

namespace vn::app {
namespace {

// Turns the main window's events into the presenter's window callbacks.
class WindowEvents final : public QObject {
 public:
  // The presenter is held by reference, so it has to live as long as the window delivers events to
  // this filter.
  WindowEvents(QMainWindow* window, WindowBehaviourPresenter& presenter)
      : QObject(window), window_(window), presenter_(presenter) {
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
          if (!(old & Qt::WindowFullScreen) && (now & Qt::WindowFullScreen)) presenter_.windowDidEnterFullScreen();
          if ((old & Qt::WindowFullScreen) && !(now & Qt::WindowFullScreen)) presenter_.windowDidExitFullScreen();
          if ((old & Qt::WindowMinimized) && !(now & Qt::WindowMinimized)) presenter_.windowDidBecomeVisible();
          break;
        }
        case QEvent::Resize: presenter_.windowDidResize(); break;
        case QEvent::Close:
          // The close button ends the application; the window itself stays open until then.
          e->ignore();
          presenter_.windowShouldClose();
          return true;
        // The native window can first appear on Show and be replaced on WinIdChange, so the Expose
        // filter has to move to the current handle.
        case QEvent::Show:
        case QEvent::WinIdChange: watchHandle(); break;
        default: break;
      }
    } else if (o == handle_ && e->type() == QEvent::Expose) {
      const bool exposed = handle_->isExposed();
      if (exposed && !exposed_) presenter_.windowDidBecomeVisible();
      // Remembered even when nothing is called, so that covering the window arms the next
      // callback.
      exposed_ = exposed;
    }
    return false;
  }

 private:
  void watchHandle() {
    QWindow* h = window_->windowHandle();
    // Leaves early for an unchanged handle, because going on would overwrite exposed_ and could
    // swallow a change to visible.
    if (!h || h == handle_) return;
    if (handle_) handle_->removeEventFilter(this);
    handle_ = h;
    exposed_ = h->isExposed();
    h->installEventFilter(this);
  }

  QMainWindow* window_;
  WindowBehaviourPresenter& presenter_;
  QPointer<QWindow> handle_;
  bool exposed_ = false;
};

}  // namespace

WindowBehaviourPresenter::WindowBehaviourPresenter(AppDelegateState& state, Areas areas, Hooks hooks,
                                                   QObject* parent)
    : QObject(parent), state_(state), areas_(areas), hooks_(std::move(hooks)) {}

QAction* WindowBehaviourPresenter::makeEntry(WindowEntry entry, QObject* parent) {
  VN_CHECK_MAIN_THREAD();
  struct Look {
    const char* name;
    const char* textKey;
    QKeySequence key;
    void (WindowBehaviourPresenter::*run)();
  };
  // The switch has no default, so a compiler can warn when an entry is added without a case. About
  // leaves the switch and takes the return below it, which also gives the lambda a value on every
  // path; its empty key sequence means no shortcut.
  const Look look = [&]() -> Look {
    switch (entry) {
      case WindowEntry::Quit:
        return {"quitMenuItem", "IDS_MENU_QUIT", QKeySequence(Qt::CTRL | Qt::Key_Q), &WindowBehaviourPresenter::quit};
      case WindowEntry::FullScreen:
        return {"fullscreenMenuItem", "IDS_MENU_FULLSCREEN_ENTER", QKeySequence(Qt::Key_F11),
                &WindowBehaviourPresenter::toggleFullScreen};
      case WindowEntry::About: break;
    }
    return {"aboutMenuItem", "IDS_MENU_ABOUT", QKeySequence(), &WindowBehaviourPresenter::showAbout};
  }();
  auto* a = new QAction(Localizer::text(look.textKey), parent);
  a->setObjectName(look.name);
  a->setShortcut(look.key);
  // The presenter is the connection's context object, so the connection ends with it even if the
  // action lives on under its menu. The member pointer is copied because look is gone when the
  // trigger fires.
  connect(a, &QAction::triggered, this, [this, run = look.run] { (this->*run)(); });
  return a;
}

void WindowBehaviourPresenter::install(QMainWindow* mainWindow) {
  areas_.toolbar.ensureProgressIndicator(mainWindow);
  new WindowEvents(mainWindow, *this);
}

void WindowBehaviourPresenter::postWhileAlive(std::function<void()> work) {
  // The guard is tested when the work runs, not when it is posted. Work may therefore capture a
  // plain this, as the callers below do.
  platform::ui::MainQueue::Post([alive = QPointer<WindowBehaviourPresenter>(this), work = std::move(work)] {
    if (alive) work();
  });
}

void WindowBehaviourPresenter::windowDidEnterFullScreen() {
  areas_.menu.showFullScreen(true);
  hooks_.defaults().setObject("FullScreen", true);
  // Runs before the hint is dealt with, so the posted recreation finds the window already laid out
  // for full screen.
  hooks_.reloadLayout();
  if (auto* hint = areas_.workspace.fileTransferHint(); hint && hint->isVisible())
    postWhileAlive([this] { areas_.workspace.recreateFileTransferHint(); });
}

void WindowBehaviourPresenter::windowDidExitFullScreen() {
  areas_.menu.showFullScreen(false);
  hooks_.defaults().setObject("FullScreen", false);
  hooks_.reloadLayout();
}

void WindowBehaviourPresenter::windowDidResize() {
  hooks_.adjustToolbar();
  // Each resize passes through here, while the chat rows and the demo player are measured in
  // resizeTimerFired.
  areas_.lifecycle.settleResize();
  if (auto* hint = areas_.workspace.fileTransferHint(); hint && hint->isVisible())
    postWhileAlive([this] { areas_.workspace.moveFileTransferHint(); });
}

void WindowBehaviourPresenter::windowDidBecomeVisible() { hooks_.reloadLayout(); }

// Saves the frame at once but posts the termination, so the Close event or menu trigger that led
// here finishes before the application starts to end. The result is false on every call.
bool WindowBehaviourPresenter::windowShouldClose() {
  hooks_.saveWindowFrame();  // the window stays open, so its own close never saves the frame
  postWhileAlive([this] { hooks_.terminate(); });
  return false;
}

void WindowBehaviourPresenter::resizeTimerFired() {
  areas_.lifecycle.stopResizeSettle();
  hooks_.updateChatLayout();
  // Without a demo view there is nothing to fit, so the hook is skipped.
  if (areas_.workspace.demoPlayerView()) hooks_.adjustDemoPlayer();
}

void WindowBehaviourPresenter::progressTimerFired() { areas_.toolbar.stepProgress(); }

RDCWindowDelegate* WindowBehaviourPresenter::rdcWindowDelegate() {
  // The counter is a child of the presenter, so both lambdas can use this for as long as the
  // counter exists.
  if (!windowProgress_)
    windowProgress_ = new WindowProgress(
        [this](bool running) {
          // The bar shows at every start and its animation restarts; it stops and hides once idle.
          if (running) {
            // Shown before the animation starts, and below stopped before it hides, so the
            // animation runs only while the bar is on show.
            areas_.toolbar.showProgress(true);
            areas_.lifecycle.startProgress();
          } else {
            areas_.lifecycle.stopProgress();
            areas_.toolbar.showProgress(false);
          }
        },
        [this](uint64_t count) { state_.progressRequestsCount = count; }, this);
  return windowProgress_;
}

// Takes the same path as the close button, so the window frame is saved here too.
void WindowBehaviourPresenter::quit() { windowShouldClose(); }

void WindowBehaviourPresenter::toggleFullScreen() {
  // The exclusive or flips only the full-screen bit: a maximised window goes to maximised plus
  // full screen and back to maximised. The menu text and the stored setting follow from the state
  // change event, not from here. Without a window nothing happens.
  if (QMainWindow* window = areas_.workspace.window()) window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

void WindowBehaviourPresenter::showAbout() {
  const auto& bundle = platform::bundle::Get();
  // The box shows rich text, so the name and version are escaped to keep characters such as an
  // ampersand literal. Passing all three values to one arg call fills the places in a single pass,
  // so a percent sign and digit inside the name isn't taken for a place.
  QMessageBox::about(areas_.workspace.window(), Localizer::text("IDS_MENU_ABOUT"),
                     QStringLiteral("<b>%1</b><p>%2 %3</p>")
                         .arg(QString::fromStdString(bundle.bundleName).toHtmlEscaped(),
                              Localizer::text("IDS_ABOUT_VERSION"),
                              QString::fromStdString(platform::bundle::VersionText()).toHtmlEscaped()));
}

}  // namespace vn::app
