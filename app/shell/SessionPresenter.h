#pragma once
// Session and launch: the launch links (a start's own, those a second start hands over, the
// error page's Retry, the wizard's) and the hub's monitor and connection events, which
// place the remote screens and the computers' placeholders in the workspace.
//
// Threads: the main thread, except onMonitorEvent and onConnectionEvent, which the hub's
// threads call; they continue on the main queue while the presenter lives. Ownership: the
// shell owns the presenter and hands it its state, its UI model, its services and its
// area presenters and controllers, which outlive it; the hooks reach the shell's chat
// session, hub module and layout pass.
#include <QObject>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/ViewSettings.h"

class Model;
class RDCWindow;
class RDCWindowDelegate;
struct AppDelegateState;
namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

class LaunchTarget;
class StatusPresenter;
class ViewSettingsPresenter;
class WorkspaceController;
struct ConnectionEvent;
enum class PlaceholderText;

class SessionPresenter final : public QObject {
 public:
  struct Areas {
    WorkspaceController& workspace;
    ViewSettingsPresenter& viewSettings;
    StatusPresenter& status;
  };
  struct Hooks {
    ChatSessionRef chatSession;
    HubModuleRef hubModule;
    std::function<void()> reloadLayout;
    std::function<void(const std::string& userId, const std::string& nodeId, int64_t monitorId)> switchMonitor;
    // What counts the remote windows' operations (the window behaviour's).
    std::function<RDCWindowDelegate*()> rdcWindowDelegate;
    // What the start's launch sources use: the user defaults (the relaunch link), the
    // quick-connect wizard and the end of the application.
    std::function<platform::ui::UserDefaults&()> defaults;
    std::function<void()> startQuickConnect;
    std::function<void()> terminate;
  };

  SessionPresenter(AppDelegateState& state, Model& model, ShellServices& services, Areas areas, Hooks hooks);
  ~SessionPresenter() override;

  // The start's launch: the first of the program's argument, the relaunch link, quick mode,
  // the executable's token and the login error (see app/LaunchFlow.h). args are the
  // program's arguments after its own path.
  void launch(const std::vector<std::string>& args);
  // Processes a launch link (see app/LaunchFlow.h); true when a session started, switched
  // client or asked for the client's node again.
  bool processUrl(const std::string& url);
  // Links handed over by the system (a second start): each processed 0.1 s later. Before the
  // launch (a second start while the terms are shown, before the chat session and the hub
  // are handed in) the latest is held and processed after the launch's own.
  void openUrls(const QStringList& urls);
  // What processUrl drives: the chat session, the hub and the settings unless a test hands
  // in its own.
  void useLaunchTarget(std::shared_ptr<LaunchTarget> target) { launchTarget_ = std::move(target); }

  // The hub's monitor and connection events (any thread); they continue on the main queue.
  // The monitor's window, when open, is the one the workspace's front ends recorded for the
  // group and monitor.
  void onMonitorEvent(const std::string& nodeId, const std::string& groupId, int32_t monitorId, int32_t index,
                      int32_t width, int32_t height, const std::string& name, bool windowOpen, uint32_t error);
  void onConnectionEvent(const std::string& status, const std::string& groupId, const std::string& userId,
                         const std::string& nodeId);

 private:
  // Runs work on the main queue unless the presenter is gone by then (any thread).
  void postWhileAlive(std::function<void()> work);
  void monitorAppeared(const std::string& userId, const std::string& nodeId, int32_t monitorId, int32_t index,
                       int32_t width, int32_t height, const std::string& name, QPointer<RDCWindow> win,
                       uint32_t error);
  void monitorGone(const std::string& userId, const std::string& nodeId, int32_t monitorId);
  void connectionEvent(const ConnectionEvent& event);
  // The node's placeholder (made when missing) shows the text, or the code's error.
  void setNodePlaceholder(const std::string& nodeId, PlaceholderText text, const std::string& code);

  AppDelegateState& state_;
  Model& model_;
  ShellServices& services_;
  Areas areas_;
  Hooks hooks_;
  std::shared_ptr<LaunchTarget> launchTarget_;
  bool launched_ = false;
  std::optional<std::string> heldUrl_;  // handed over before the launch
};

}  // namespace vn::app
