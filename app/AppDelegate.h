#pragma once
// AppDelegate: the one object of the application shell. Through its area controllers it
// owns the main window, its menus, pages and timers, and it carries the shared state of
// AppDelegateState. Its operations are split by topic over several source files (start-up
// and termination, window behaviour, the main window).
// The behaviour of several areas lives in presenters (app/shell/*Presenter.h) that the shell
// makes and wires: the status and error pages (StatusPresenter), the launch links and the
// hub's events (SessionPresenter), quick connect and End Session (QuickConnectPresenter),
// the banner's and strip's answers (AccessPresenter), the view settings
// (ViewSettingsPresenter), the window's set-up, the selection and the layout pass
// (WorkspacePresenter), start-up and termination (LifecyclePresenter) and the main
// window's behaviour with Quit, Full Screen and About (WindowBehaviourPresenter).
// Each area has a controller (app/shell/*Controller.h: the main window and its workspace,
// the toolbar, the status pages and banner, the chat panel, the main menu, the quick-connect
// screens, the permission strip, and the timers of start-up and lifecycle) that owns its
// widgets; the shell makes them in its constructor, hands each the operations its controls
// trigger, and delegates to them. No widget of the window is reachable but through them.
//
// Threads: the main (GUI) thread only; work from the hub module's and the chat session's
// threads reaches it through the main queue.
// Ownership: main() makes the shell on its stack and hands it its collaborators
// (AppDelegate::Collaborators); a test makes its own for the test's length, and may make
// several side by side. Nothing reaches a shell but through the references its maker hands
// out. The shell owns its state (AppDelegateState), its services (ShellServices) and its
// controllers, and hands each area what it uses; widgets are owned by their Qt parents, the
// main window it made by the workspace controller.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/AppDelegateState.h"

class QMainWindow;
class RDCWindow;

class QUrl;

namespace platform::ui {
class UserDefaults;
}
namespace kelmark::vn2::hubmodule {
class HubModule;
}
namespace kelmark::vn2::chat {
class Session;
class Backend;
}
class Model;
class RDCServer;
class RDCWindow;
namespace vn::app {
class StatusPagesController;
class ChatPanelController;
class MainMenuController;
class QuickConnectController;
class PermissionStripController;
class ToolbarController;
class WorkspaceController;
class LifecycleController;
class ViewSettingsPresenter;
class AccessPresenter;
class StatusPresenter;
class SessionPresenter;
class QuickConnectPresenter;
class LifecyclePresenter;
class WindowBehaviourPresenter;
class WorkspacePresenter;
class AccessTarget;
struct ShellServices;
}

// What the shell is handed by whoever makes it. Each may be left empty: the shell then
// uses defaults over the user's defaults file, a UI model of its own, the desktop's
// browser, the main loop's quit, no update check, no quick-connect backend and no host
// service. The hub module and the chat session are needed once the shell reaches them
// (start-up, the launch links, the banner's answers); main() makes them after the terms
// gate and hands them in then (useHubModule, useChatSession). The pointers are borrowed:
// their owner keeps them alive while the shell uses them.
struct AppDelegateCollaborators {
  std::shared_ptr<platform::ui::UserDefaults> userDefaults{};
  kelmark::vn2::hubmodule::HubModule* hubModule = nullptr;
  kelmark::vn2::chat::Session* chatSession = nullptr;
  // The UI model the shell and its chat bridge fill.
  std::shared_ptr<Model> model{};
  // The client of the quick-connect backend.
  kelmark::vn2::chat::Backend* quickConnectBackend = nullptr;
  // This computer's host service (made on first use), whose input the shell gates.
  std::function<std::shared_ptr<RDCServer>()> hostServer{};
  // Why files the customer copies cannot appear on a drive here ("" when they can).
  std::string virtualDriveUnavailable{};
  std::function<void(const QUrl&)> openUrl{};
  std::function<void()> terminate{};
  std::function<void(bool foreground)> updateCheck{};
};

class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  using Collaborators = AppDelegateCollaborators;
  // Main thread.
  explicit AppDelegate(Collaborators collaborators = {});
  ~AppDelegate() override;
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // This shell's state (session parameters, view modes, selection, counters).
  AppDelegateState& st() { return state_; }
  // This shell's UI model (users, computers, monitors, chats).
  Model& uiModel() { return *model_; }
  // What the selection, the menus and the view settings ask of the hub module and the
  // chat session; tests replace members.
  vn::app::ShellServices& services() { return *services_; }

  // The areas of the window, each owning its widgets (tests look at them through these).
  const vn::app::StatusPagesController& statusPages() const { return *statusPages_; }
  vn::app::ChatPanelController& chatPanel() { return *chatPanel_; }
  vn::app::MainMenuController& mainMenu() { return *mainMenu_; }
  vn::app::QuickConnectController& quickConnect() { return *quickConnect_; }
  vn::app::PermissionStripController& permissionStrip() { return *permissionStrip_; }
  // The main window and its workspace (tests hand in a window of their own through it).
  vn::app::WorkspaceController& workspace() { return *workspace_; }
  vn::app::ToolbarController& toolbar() { return *toolbar_; }
  const vn::app::LifecycleController& lifecycle() const { return *lifecycle_; }
  // The request banner's and the remote-control strip's answers.
  vn::app::AccessPresenter& access() { return *access_; }
  // The view settings and their menu entries (arrangement, scaling, frame rate, effects,
  // resolution, Ctrl-Alt-Del, administrator rights, the chat entry).
  vn::app::ViewSettingsPresenter& viewSettings() { return *viewSettings_; }
  // The status and error pages, their actions (also the update-check entry) and the chat
  // session's reload step.
  vn::app::StatusPresenter& status() { return *status_; }
  // The launch links and the hub's monitor and connection events.
  vn::app::SessionPresenter& session() { return *session_; }
  // The quick-connect wizard, the backend and the end of a session (End Session).
  vn::app::QuickConnectPresenter& quickConnectFlow() { return *quickConnectFlow_; }
  // Start-up, sleep and wake, the updater's relaunch and termination.
  vn::app::LifecyclePresenter& lifecycleFlow() { return *lifecycleFlow_; }
  // The main window's callbacks, its progress bar and the entries Quit, Full Screen, About.
  vn::app::WindowBehaviourPresenter& windowBehaviour() { return *windowBehaviour_; }
  // The window's set-up, the selection with its menus and entries, and the layout pass;
  // also why no drive shows the customer's files (main() hands that in once it knows).
  vn::app::WorkspacePresenter& workspacePresenter() { return *workspacePresenter_; }

  // --- Main window, toolbar and workspace --------------------------------------------
  // The main window (null before start-up made it or a test handed one in).
  QMainWindow* mainWindow() const;
  // Shows the main window when there is one.
  void showMainWindow();
  // The shell's user defaults, handed in when it is made (null: the process-wide ones,
  // taken on first use).
  std::shared_ptr<platform::ui::UserDefaults> userDefaults;

  // The workspace presenter's (see WorkspacePresenter.h), under the shell's names: the
  // window and menu set-up (once before the window is shown), the selection, the menus the
  // layout pass rebuilds, the layout pass and the window's frame.
  void tuneControls();
  void tuneMainMenu();
  void switchMonitor(const std::string& userId, const std::string& nodeId, int64_t monitorId);
  void reloadMonitorsMenu();
  void saveWindowFrame();

  // --- Links, the updater, the end of the application --------------------------------
  // Opens a link in the user's browser (Collaborators::openUrl); tests replace it.
  std::function<void(const QUrl&)> openUrlHook;
  // Opens a link through openUrlHook (the desktop's browser without one).
  void openUrl(const QUrl& url);
  // Asks the updater for an update check (foreground: with its own window)
  // (Collaborators::updateCheck); main() points it at the updater once that is made, tests
  // replace it.
  std::function<void(bool foreground)> updateCheckHook;
  // Ends the application (Collaborators::terminate; the main loop's quit without one).
  std::function<void()> terminateHook;

  // --- Start-up and termination: forwarded to lifecycleFlow() ----------------------------
  void applicationDidFinishLaunching(const std::vector<std::string>& args);
  void continuityTimerFired();
  bool confirmTermination();
  void applicationWillTerminate();
  // The user defaults the shell reads and writes: userDefaults, else the process's own.
  platform::ui::UserDefaults& defaults();
  // The hub module the shell drives, else the process's. main() makes the shell before the
  // terms gate (the gate and a second start's hand-over need it) and the hub module only once
  // the terms are accepted, so it hands the module in here, and takes it back (null) before
  // the module goes.
  void useHubModule(kelmark::vn2::hubmodule::HubModule* module) { hubModule_ = module; }
  // Reaching the module with none handed in is a programming error: logged, then abort.
  kelmark::vn2::hubmodule::HubModule& hubModule();
  // The chat session the shell drives; main() makes it after the hub module and hands it in
  // here, and takes it back (null) before it goes. Reaching it with none: logged, abort.
  void useChatSession(kelmark::vn2::chat::Session* session) { chatSession_ = session; }
  kelmark::vn2::chat::Session& chatSession();

  // --- Building the window -------------------------------------------------------------
  // The workspace presenter builds the window, its areas and their widgets; then the
  // window's behaviour is installed.
  void buildMainWindow();
  // Rebuilds the workspace, the toolbar item set and the permission strip.
  void reloadLayout();
  // Lays out the toolbar's items for the current width.
  void adjustToolbar();


 private:
  // First, so that they outlive the controllers that are handed references to them.
  AppDelegateState state_;
  std::shared_ptr<Model> model_;
  std::unique_ptr<vn::app::ShellServices> services_;
  std::unique_ptr<vn::app::ViewSettingsPresenter> viewSettings_;
  std::unique_ptr<vn::app::StatusPagesController> statusPages_;
  std::unique_ptr<vn::app::AccessPresenter> access_;
  std::unique_ptr<vn::app::ChatPanelController> chatPanel_;
  std::unique_ptr<vn::app::MainMenuController> mainMenu_;
  std::unique_ptr<vn::app::QuickConnectController> quickConnect_;
  std::unique_ptr<vn::app::PermissionStripController> permissionStrip_;
  std::unique_ptr<vn::app::WorkspaceController> workspace_;
  std::unique_ptr<vn::app::ToolbarController> toolbar_;
  std::unique_ptr<vn::app::LifecycleController> lifecycle_;
  std::unique_ptr<vn::app::StatusPresenter> status_;
  std::unique_ptr<vn::app::SessionPresenter> session_;
  std::unique_ptr<vn::app::QuickConnectPresenter> quickConnectFlow_;
  std::unique_ptr<vn::app::WorkspacePresenter> workspacePresenter_;
  std::unique_ptr<vn::app::WindowBehaviourPresenter> windowBehaviour_;
  std::unique_ptr<vn::app::LifecyclePresenter> lifecycleFlow_;
  kelmark::vn2::hubmodule::HubModule* hubModule_ = nullptr;
  kelmark::vn2::chat::Session* chatSession_ = nullptr;

};
