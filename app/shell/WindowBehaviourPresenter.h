#pragma once
// The main window's behaviour and its own menu entries: the window's callbacks (full screen,
// resize with a settling timer, visible again, close asking for termination), the progress
// bar that runs while any remote window carries out a file operation, and the entries Quit
// (Ctrl+Q), Full Screen (F11) and About, which the presenter makes and handles.
//
// Threads: the main thread only. Ownership: the shell owns the presenter and hands it its
// state and its area controllers, which outlive it; the remote windows' progress counter is
// the presenter's child, the window's event filter a child of the window, an entry the
// child of the parent it was made under (a menu). The hooks reach the shell's layout pass,
// user defaults, window frame and termination; the file-transfer hint follows the window
// through the workspace controller.
#include <QObject>

#include <functional>

#include "app/shell/MainMenuController.h"

class QMainWindow;
class RDCWindowDelegate;
struct AppDelegateState;
namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

class LifecycleController;
class ToolbarController;
class WindowProgress;
class WorkspaceController;

class WindowBehaviourPresenter final : public QObject {
 public:
  struct Areas {
    WorkspaceController& workspace;
    MainMenuController& menu;
    ToolbarController& toolbar;
    LifecycleController& lifecycle;
  };
  struct Hooks {
    std::function<platform::ui::UserDefaults&()> defaults;
    std::function<void()> reloadLayout;
    // Lays out the toolbar's items for the current width.
    std::function<void()> adjustToolbar;
    // The chat rows and the demo video measured again once a resize settled.
    std::function<void()> updateChatLayout;
    std::function<void()> adjustDemoPlayer;
    std::function<void()> saveWindowFrame;
    // Ends the application (the termination steps of the start-up, else the main loop quits).
    std::function<void()> terminate;
  };

  WindowBehaviourPresenter(AppDelegateState& state, Areas areas, Hooks hooks, QObject* parent = nullptr);

  // An entry of the menu bar, named, titled and with its key, its trigger bound to its
  // operation; not yet in a menu.
  QAction* makeEntry(WindowEntry entry, QObject* parent);

  // Installs the main window's callbacks (full screen, resize, visible again, close) and
  // makes the window's progress bar when there is none.
  void install(QMainWindow* mainWindow);
  void windowDidEnterFullScreen();
  void windowDidExitFullScreen();
  void windowDidResize();
  void windowDidBecomeVisible();  // after being covered or minimised
  bool windowShouldClose();       // asks for termination, answers false
  void resizeTimerFired();
  void progressTimerFired();
  RDCWindowDelegate* rdcWindowDelegate();  // counts the remote windows' operations

  // The entries' operations. Quit: the termination path of closing the window.
  void quit();
  // Enters or leaves full screen (the window's callbacks retitle the Full Screen entry).
  void toggleFullScreen();
  // The program's name and version in a message box.
  void showAbout();

 private:
  // Runs work on the main queue unless the presenter is gone by then.
  void postWhileAlive(std::function<void()> work);

  AppDelegateState& state_;
  Areas areas_;
  Hooks hooks_;
  WindowProgress* windowProgress_ = nullptr;  // a child, made on first use
};

}  // namespace vn::app
