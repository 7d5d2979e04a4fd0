#pragma once
// The main window and its workspace: the status column beside the workspace, the content a
// layout pass puts there (the selected computer's remote screens, its placeholder, the demo
// video), the computers' placeholders, and where the file-transfer hint stands. The
// controller makes these widgets, keeps them to itself and offers what the shell does with
// them.
//
// Threads: the main thread only. Ownership: the shell owns the controller. The main window
// has no parent (the controller makes it, or takes one made elsewhere); the workspace's
// views are its Qt children; the demo player is kept by the controller while no layout
// holds it; the placeholders are shared with the layouts that show their panes; the hint
// is a child of the main window (all their pointers read as null once they are gone).
#include <QMainWindow>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/RemoteWindows.h"
#include "app/views/FileTransferHint.h"

class QBoxLayout;
class QEvent;
class QStackedWidget;
class VNRemoteDesktopStubViewController;
struct AppDelegateState;
class Model;

namespace vn::app {

struct ContentChoice;
struct ShellServices;

class WorkspaceController final : public QObject {
 public:
  // state, model and services: the shell's (they outlive the controller). hintContext: what
  // each file-transfer hint is handed when it is made.
  WorkspaceController(AppDelegateState& state, Model& model, ShellServices& services,
                      std::function<FileTransferHintContext()> hintContext, QObject* parent = nullptr);
  ~WorkspaceController() override;

  // ---- Building ----
  // Makes the main window (named "window", no parent); the controller deletes it when it goes.
  QMainWindow* makeWindow();
  // Deletes the window makeWindow made, if it is still there (not one handed in).
  void deleteOwnWindow() { delete ownWindow_.data(); }
  // Takes a window made elsewhere as the main window (its set-up is its maker's).
  void useWindow(QMainWindow* window) { window_ = window; }
  // The window's content: the status column with its page stack (returned) beside the
  // workspace column, which holds the permission strip, the workspace and the progress bar.
  QStackedWidget* buildContent(QWidget* permissionStrip, QWidget* progressBar);
  // Whether a layout pass has a window and a workspace to fill.
  bool built() const { return window_ && workspace_; }

  // ---- Layout passes ----
  // The previous content goes; the computers' placeholders and the demo player stay.
  void clearContent();
  // The status column's page stack (tabView) shown or hidden as the choice says, and the
  // column with it.
  void showStatusColumn(const ContentChoice& choice, QStackedWidget* tabView);
  // The workspace and its column; the status column takes the whole width without them.
  void showWorkspace(bool shown);
  // The selected computer's remote screens stacked by the arrange mode, or its placeholder.
  QWidget* remoteStackContent();
  // The demo video in its container (the player made on first use).
  QWidget* demoContent();
  // The demo player stops and goes (remote screens take its place).
  void dropDemoPlayer();
  // The content fills the workspace.
  void place(QWidget* content);
  // The demo video fitted into the workspace, centred in its container.
  void adjustDemoPlayer();

  // ---- The computers' placeholders ----
  // By node id; filled by the connection and launch handlers.
  const std::map<std::string, std::shared_ptr<VNRemoteDesktopStubViewController>>& nodePlaceholders() const {
    return placeholders_;
  }
  // The node's placeholder, made when missing.
  VNRemoteDesktopStubViewController& nodePlaceholder(const std::string& nodeId);
  // Takes a placeholder made elsewhere (a test's) as the node's.
  void usePlaceholder(const std::string& nodeId, std::shared_ptr<VNRemoteDesktopStubViewController> stub);
  // A new customer: no placeholders.
  void clearNodePlaceholders() { placeholders_.clear(); }
  // Every placeholder shows "away".
  void setNodePlaceholdersAway();

  // ---- The file-transfer hint ----
  void closeFileTransferHint();
  void showFileTransferHintAtLayoutPosition();
  void detachFileTransferHint();
  void recreateFileTransferHint();
  void moveFileTransferHint();

  // ---- The remote windows of the viewer sessions ----
  // What the shell installs in the hub as the viewer sessions' front ends, and the windows
  // they opened, by group and monitor (see RemoteWindows.h).
  RemoteWindows& remoteWindows() { return *remoteWindows_; }

  // ---- The widgets, for tests that look at them ----
  QMainWindow* window() const { return window_; }
  QWidget* remoteDesktopPlaceholderView() const { return workspace_; }
  QWidget* demoPlayerView() const { return demoPlayerView_; }
  FileTransferHintWC* fileTransferHint() const { return fileTransferHintWC_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  FileTransferHintWC* makeHint();
  // The placeholder shown when no screen of the selected computer is placed.
  void addNodePlaceholder(QBoxLayout* box);

  AppDelegateState& state_;
  Model& model_;
  ShellServices& services_;
  std::function<FileTransferHintContext()> hintContext_;
  QPointer<QMainWindow> window_;
  QPointer<QMainWindow> ownWindow_;  // the one makeWindow made
  QPointer<QWidget> workspace_;  // "remoteDesktopPlaceholderView"
  QPointer<QWidget> demoPlayerView_;
  QPointer<FileTransferHintWC> fileTransferHintWC_;
  std::map<std::string, std::shared_ptr<VNRemoteDesktopStubViewController>> placeholders_;
  std::vector<std::shared_ptr<VNRemoteDesktopStubViewController>> pendingStubs_;
  const std::shared_ptr<RemoteWindows> remoteWindows_ = RemoteWindows::Create();
};

}  // namespace vn::app
