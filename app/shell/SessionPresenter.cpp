// Launch links and the hub's events: the launch target over the chat session, the hub and
// the settings, the links handed over by a second start, and the monitor and connection
// handlers that continue on the main queue.
#include "app/shell/SessionPresenter.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <utility>

#include "app/AppDelegateState.h"
#include "app/HubEvents.h"
#include "app/LaunchFlow.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/SessionPanel.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/ViewSettings.h"
#include "app/shell/ViewSettingsPresenter.h"
#include "app/shell/WorkspaceController.h"
#include "app/views/RemoteDesktopStub.h"
#include "app/VNChat.h"
#include "chat/Session.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/CloudLog.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"

namespace vn::app {

namespace {

// What a launch link does, over the process's chat session, hub connection and settings.
class ShellLaunchTarget final : public LaunchTarget {
 public:
  // Holds references only, so all five must outlive the target. The presenter passes its own
  // hooks_ member here, which ties the target's use to the presenter's life.
  struct Shell {
    AppDelegateState& state;
    Model& model;
    WorkspaceController& workspace;
    StatusPresenter& status;
    const SessionPresenter::Hooks& hooks;
  };
  explicit ShellLaunchTarget(Shell app) : app_(app) {}
  void logDebug(const std::string& line) override { TLOG.Debug("%s", line.c_str()); }
  std::string storedServerHost() override {
    // Only a value the user's scope holds counts; the compiled-in default is no choice.
    if (!tarvik::Settings::HasIn(tarvik::Settings::kServerHost, false)) return {};
    return tarvik::Settings::GetIn(tarvik::Settings::kServerHost, false);
  }
  std::vector<std::string> allowedServers() override {
    return tarvik::Settings::Get(tarvik::Settings::kAllowedServers);
  }
  // The logging core keeps a server host of its own, set apart from the stored setting, so the two
  // calls belong together.
  void storeServerHost(const std::string& host) override {
    tarvik::Settings::Set(tarvik::Settings::kServerHost, host);
    tarvik::Core::Logging::SetServerHost(host);
  }
  // The chat session logs out before the hub closes, the same order as AppDelegate::closeSession
  // and teardown.
  void logoutAndCloseHub() override {
    app_.hooks.chatSession().Logout();
    app_.hooks.hubModule().hub().close();
  }
  void showError(const std::string& code) override { app_.status.setError(code); }
  void resetForQuickMode() override { app_.model.reset(); }
  void reloadLayout() override { app_.hooks.reloadLayout(); }
  bool sessionConnected() override { return app_.hooks.chatSession().IsConnected(); }
  bool connectNode(const std::string& requestId, const std::string& clientId, const std::string& nid) override {
    // The modes go to the model before the session is called, here and in relogin and startup. The
    // sync in processUrl runs only after ProcessLaunchUrl has returned, too late for rows made
    // during the call.
    syncModes();
    return app_.hooks.chatSession().ConnectNode(requestId, clientId, nid);
  }
  bool relogin(const std::string& requestId, const std::string& clientId, const std::string& nid, bool quick) override {
    syncModes();
    return app_.hooks.chatSession().Relogin(requestId, clientId, nid, quick);
  }
  bool startup(const std::string& token, const std::string& requestId, const std::string& clientId,
               const std::string& nid, bool quick) override {
    syncModes();
    return app_.hooks.chatSession().Startup(token, requestId, clientId, nid, quick);
  }
  void bringToFront() override {
    QMainWindow* window = app_.workspace.window();
    if (!window) return;
    window->show();
    window->raise();
    window->activateWindow();
  }
  void selectClient(const std::string& clientId, const std::string& nid) override {
    // -1 names no particular monitor; connectionEvent passes the same value when it selects a
    // node.
    app_.hooks.switchMonitor(clientId, nid, -1);
  }

 private:
  // The chat rows of the session about to start read the link's modes from the model.
  void syncModes() { app_.model.setSessionModes(app_.state.quickMode, app_.state.demoMode); }
  Shell app_;
};

// The launch sources over the process: the user defaults, the executable's attribute and
// the settings.
class ShellLaunchSources final : public LaunchSources {
 public:
  // Lives on the stack of SessionPresenter::launch, so the references need to hold only while
  // RunLaunchSources runs.
  ShellLaunchSources(SessionPresenter& session, StatusPresenter& status, const SessionPresenter::Hooks& hooks)
      : session_(session), status_(status), hooks_(hooks) {}
  void logDebug(const std::string& line) override { TLOG.Debug("%s", line.c_str()); }
  void logSystem(const std::string& line) override { TLOG.Info("%s", line.c_str()); }
  void quit() override { hooks_.terminate(); }
  // Goes back through the presenter, so a link from the launch sources uses the same target and
  // the same mode sync as a later one.
  bool processUrl(const std::string& url) override { return session_.processUrl(url); }
  // Reading the link also removes it, so it serves one start. AppDelegate::updaterWillRelaunch
  // stores it before an update restarts the program. A stored but empty value comes back as an
  // empty string, not as nullopt.
  std::optional<std::string> takeRelaunchUrl() override {
    auto& d = hooks_.defaults();
    if (!d.hasStoredValue("RelaunchWithUrl")) return std::nullopt;
    std::string url = d.stringForKey("RelaunchWithUrl").toStdString();
    d.removeObject("RelaunchWithUrl");
    return url;
  }
  void startQuickConnect() override { hooks_.startQuickConnect(); }
  std::optional<std::string> bundleToken() override { return ReadInstanceAttribute(ExecutablePath()); }
  std::string loginError() override {
    // As root, a value held in the scope selected by true wins. Without root, or when that scope
    // holds nothing, the user's scope answers.
    if (tarvik::Platform::IsRoot() && tarvik::Settings::HasIn(tarvik::Settings::kLoginError, true))
      return tarvik::Settings::GetIn(tarvik::Settings::kLoginError, true);
    return tarvik::Settings::GetIn(tarvik::Settings::kLoginError, false);
  }
  void showError(const std::string& code) override { status_.setError(code); }

 private:
  SessionPresenter& session_;
  StatusPresenter& status_;
  const SessionPresenter::Hooks& hooks_;
};

}  // namespace

SessionPresenter::SessionPresenter(AppDelegateState& state, Model& model, ShellServices& services, Areas areas,
                                   Hooks hooks)
    : state_(state), model_(model), services_(services), areas_(areas), hooks_(std::move(hooks)) {}

SessionPresenter::~SessionPresenter() = default;

// Callers capture a plain this in work; the guard keeps that pointer from being used after the
// presenter is destroyed. The check and the work run in one main-queue step, so nothing else on
// the main thread comes between them.
void SessionPresenter::postWhileAlive(std::function<void()> work) {
  platform::ui::MainQueue::Post([alive = QPointer<SessionPresenter>(this), work = std::move(work)] {
    if (alive) work();
  });
}

bool SessionPresenter::processUrl(const std::string& url) {
  VN_CHECK_MAIN_THREAD();
  // Made on the first link and kept for later ones; a target handed in through useLaunchTarget
  // before that is used instead.
  if (!launchTarget_)
    launchTarget_ = std::make_shared<ShellLaunchTarget>(ShellLaunchTarget::Shell{
        .state = state_, .model = model_, .workspace = areas_.workspace, .status = areas_.status, .hooks = hooks_});
  const bool started = ProcessLaunchUrl(state_, *launchTarget_, url);
  // Done whether or not the link started anything: a link that reaches none of the target's
  // connect calls can still have changed the modes in the state.
  model_.setSessionModes(state_.quickMode, state_.demoMode);
  return started;
}

void SessionPresenter::launch(const std::vector<std::string>& args) {
  VN_CHECK_MAIN_THREAD();
  ShellLaunchSources sources(*this, areas_.status, hooks_);
  RunLaunchSources(state_, sources, args);
  // Set only after the sources have run, so a link that arrives while they run is still held and
  // picked up by the next line.
  launched_ = true;
  // Needs launched_ to be true already: openUrls would otherwise put the link back into heldUrl_,
  // where nothing would take it out again.
  if (auto held = std::exchange(heldUrl_, std::nullopt)) openUrls({QString::fromStdString(*held)});
}

void SessionPresenter::openUrls(const QStringList& urls) {
  for (const QString& url : urls) {
    const std::string text = url.toStdString();
    if (!launched_) {
      // Overwrites an earlier held link: with A and then B before the launch, only B is processed.
      heldUrl_ = text;
      continue;
    }
    // Recorded at once, not when the timer fires, since AppDelegate replays this link after sleep
    // or a continuity gap and stores it for a relaunch.
    state_.lastUsedUrl = text;
    // With this as the timer's context, a pending link is dropped when the presenter is destroyed.
    QTimer::singleShot(100, this, [this, text] { processUrl(text); });
  }
}

// ---- Monitor events ----

void SessionPresenter::onMonitorEvent(const std::string& nodeId, const std::string& groupId, int32_t monitorId,
                                 int32_t index, int32_t width, int32_t height, const std::string& name,
                                 bool windowOpen, uint32_t error) {
  // The node's owner as the chat session knows it; an unknown node is taken for the shown
  // client's, which the main-queue step reads there (clientId belongs to the main thread).
  std::string userId, nodeName, system;
  // Cleared on failure, so the empty string alone marks an unknown node in the step below,
  // whatever the call left in it.
  if (!hooks_.chatSession().GetNodeInfo(nodeId, userId, nodeName, system)) userId.clear();
  // Everything is captured by value, as the caller's strings need not outlive this call on the
  // hub's thread.
  postWhileAlive([this, userId, nodeId, groupId, monitorId, index, width, height, name, windowOpen, error] {
    const std::string user = userId.empty() ? state_.clientId : userId;
    // The window the group's front end opened for the monitor (it recorded it on this
    // thread before the session reported the monitor).
    QPointer<RDCWindow> win = windowOpen ? areas_.workspace.remoteWindows().window(groupId, monitorId) : nullptr;
    // A monitor reported as open whose window is not recorded, or is already destroyed, is handled
    // as gone, so monitorAppeared gets a live window from here.
    if (win) monitorAppeared(user, nodeId, monitorId, index, width, height, name, win, error);
    else monitorGone(user, nodeId, monitorId);
  });
}

void SessionPresenter::monitorAppeared(const std::string& userId, const std::string& nodeId, int32_t monitorId,
                                  int32_t index, int32_t width, int32_t height, const std::string& name,
                                  QPointer<RDCWindow> win, uint32_t error) {
  VN_CHECK_MAIN_THREAD();
  auto& s = state_;
  // The user and node are added before the error check below, so they are in the model even when
  // the monitor is not.
  auto node = model_.addUserWithId(userId)->addNodeWithId(nodeId);
  const bool selectedNode = s.currentUser == userId && s.currentNode == nodeId;
  // Has to be asked before addMonitorWithId, after which the monitor would be found in any case.
  const bool known = node->monitorWithId(monitorId) != nullptr;
  // A monitor that fails before it was ever listed is not added.
  if (!known && error != 0) return;
  auto monitor = node->addMonitorWithId(monitorId);
  // An empty name or a size that is not positive leaves the earlier value: a report of 1920 x 0
  // changes the width alone. The index is taken from the first report only.
  if (!name.empty()) monitor->monitorName = name;
  if (!known) monitor->index = index;
  if (width > 0) monitor->width = width;
  if (height > 0) monitor->height = height;
  if (const MonitorErrorUpdate e = MonitorErrorFor(static_cast<int32_t>(error)); e.changes) {
    // The title line of the error pane the screen now carries, logged once per change.
    if (e.code && e.code != monitor->errorCode)
      if (const auto text = mapErrorCode(*e.code))
        TLOG.Info("screen %d of node %s: error: %s", monitorId, nodeId.c_str(),
                  SplitTitleAndMessage(*text).first.toUtf8().constData());
    // An update without a code clears the stored one; when changes is false the old code stays.
    monitor->errorCode = e.code;
  }
  // Looks at the window of the previous report, so it must come before the assignment below. A
  // first report without a frame leaves the window null, and the report that brings the first
  // frame therefore still counts as noFrameYet and is placed.
  const bool noFrameYet = !monitor->window || !monitor->window->FrameDelivered();
  // The model gets the window only once there is something to show, a frame or an error.
  if (win && (win->FrameDelivered() || error != 0)) monitor->window = win;
  else monitor->window = nullptr;
  if (win) {
    areas_.viewSettings.adjustDisplayScalingMode(win);
    win->setRdcDelegate(hooks_.rdcWindowDelegate());
  }

  if (!known || noFrameYet || (win && win->isVisible())) {
    if (s.currentUser.empty() || s.currentNode.empty()) {
      hooks_.switchMonitor(userId, nodeId, monitorId);
    } else if (!selectedNode || !s.currentMonitors.empty()) {
      // Another node is selected, or this one already shows monitors, so the screen does not take
      // over. With monitor 1 shown, a new monitor 2 is listed but its window is hidden.
      if (win) win->hide();
    } else {
      // The node is selected but shows no monitor yet, so this one fills the place.
      hooks_.switchMonitor(userId, nodeId, monitorId);
    }
  } else if (selectedNode) {
    // Reached by a listed monitor that already had a frame and whose window is not visible: it
    // leaves the shown set before the layout is reloaded.
    s.currentMonitors.erase(monitorId);
  }
  if (win) win->setAttached(true);
  hooks_.reloadLayout();
  if (QMainWindow* window = areas_.workspace.window()) window->activateWindow();
}

void SessionPresenter::monitorGone(const std::string& userId, const std::string& nodeId, int32_t monitorId) {
  VN_CHECK_MAIN_THREAD();
  auto& s = state_;
  // Looks up without adding, unlike monitorAppeared: a monitor of an unknown user or node ends
  // here, with no layout pass.
  auto user = model_.userWithId(userId);
  auto node = user ? user->nodeWithId(nodeId) : nullptr;
  if (!node) return;
  if (s.currentUser == userId && s.currentNode == nodeId) {
    s.currentMonitors.erase(monitorId);
    // The window is reached through the node's entry, so it is hidden before that entry is
    // removed.
    if (auto m = node->monitorWithId(monitorId); m && m->window) m->window->hide();
  }
  // Removed before ReplacementMonitor searches the model, so the monitor that went cannot be
  // chosen again.
  node->removeMonitorWithId(monitorId);
  // With monitors 1 and 2 shown, losing 2 leaves 1 and nothing is switched; losing 1 as well asks
  // for a replacement. If there is none, the set stays empty and only the layout is reloaded.
  if (s.currentMonitors.empty()) {
    if (auto next = ReplacementMonitor(model_, userId, nodeId))
      hooks_.switchMonitor(next->userId, next->nodeId, next->monitorId);
  }
  hooks_.reloadLayout();
}

// ---- Connection events ----

void SessionPresenter::onConnectionEvent(const std::string& status, const std::string& groupId, const std::string& userId,
                                    const std::string& nodeId) {
  postWhileAlive([this, event = ConnectionEvent{status, groupId, userId, nodeId}] {
    connectionEvent(event);
  });
}

void SessionPresenter::connectionEvent(const ConnectionEvent& event) {
  VN_CHECK_MAIN_THREAD();
  auto& s = state_;
  auto node = model_.addUserWithId(event.userId)->addNodeWithId(event.nodeId);
  node->update();
  // A copy of the selection for DecideConnectionEvent, which returns what to do as flags; the
  // steps below carry them out.
  ShellSelection sel;
  sel.currentUser = s.currentUser;
  sel.currentNode = s.currentNode;
  sel.clientId = s.clientId;
  sel.currentMonitors = s.currentMonitors;
  // The chat is looked up only for a non-empty client id; without a client, away is false.
  sel.clientChatAway = !s.clientId.empty() && model_.chatForUser(s.clientId)->status() == "away";
  sel.quickConnectState = s.quickConnectState;
  sel.disableUIEffects = s.disableUIEffects;
  sel.adjustResolution = s.adjustResolution;
  const ConnectionDecision d = DecideConnectionEvent(s.rdcConnections, event, sel);

  // Stream settings go out through the shell's one sink, like those of the menus.
  StreamSettingsSink& stream = *services_.stream;
  if (d.pushFrameRate) areas_.viewSettings.adjustFrameRateMode(event.groupId);
  // This update carries the effects and resolution without monitors, the one below the monitors
  // with empty settings, so each sends one kind of change.
  if (d.pushEffects)
    stream.update(event.groupId, {.disableUIEffects = s.disableUIEffects, .adjustResolution = s.adjustResolution},
                  nullptr);
  if (d.pushMonitors) {
    std::set<int32_t> monitors;
    // The selection holds 64-bit ids while the stream takes 32-bit ones; ids that came from
    // monitor events are 32-bit and keep their value.
    for (int64_t id : s.currentMonitors) monitors.insert(static_cast<int32_t>(id));
    stream.update(event.groupId, {}, &monitors);
  }
  if (d.placeholder != PlaceholderText::Unchanged) {
    if (d.placeholder == PlaceholderText::Error) {
      // Only monitors whose window reports an error take the event's status as their code; the
      // node's others keep what they had.
      for (auto& m : node->monitors())
        if (m->window && m->window->ErrorCode() != 0) m->errorCode = event.status;
    }
    setNodePlaceholder(event.nodeId, d.placeholder, event.status);
  }
  // Selected after the placeholder is set, so the switch finds the node's new text, and before the
  // layout pass.
  if (d.select) hooks_.switchMonitor(event.userId, event.nodeId, -1);
  if (d.reloadLayout) hooks_.reloadLayout();
}

void SessionPresenter::setNodePlaceholder(const std::string& nodeId, PlaceholderText text, const std::string& code) {
  VNRemoteDesktopStubViewController* stub = &areas_.workspace.nodePlaceholder(nodeId);
  // Progress is true for Connecting and Pending, false for the other two texts set through this
  // helper.
  auto status = [stub](const char* title, const char* message, bool progress) {
    stub->setStatus(Localizer::text(title), Localizer::text(message), progress);
  };
  switch (text) {
    case PlaceholderText::Connecting: status("IDS_STATUS_TITLE_CONNECTING", "IDS_STATUS_TEXT_CONNECTING", true); break;
    case PlaceholderText::Disconnected:
      status("IDS_STATUS_TITLE_DISCONNECTED", "IDS_STATUS_TEXT_DISCONNECTED", false);
      break;
    case PlaceholderText::WaitForClient:
      status("IDS_STATUS_TITLE_QC_WAIT_CLIENT", "IDS_STATUS_TEXT_QC_WAIT_CLIENT", false);
      break;
    case PlaceholderText::Error: stub->setError(code); break;
    case PlaceholderText::Pending: status("IDS_STATUS_TITLE_PENDING", "IDS_STATUS_TEXT_PENDING", true); break;
    // Leaves before the log line, as the placeholder did not change.
    case PlaceholderText::Unchanged: return;
  }
  // The title line the computer's placeholder now shows, so that a log tells what the user read.
  const bool error = stub->currentView() && stub->currentView() == stub->errorView();
  const QString title = (error ? stub->errorTitleTextField() : stub->statusTitleTextField())->text();
  TLOG.Info("placeholder of node %s: %s%s", nodeId.c_str(), error ? "error: " : "", title.toUtf8().constData());
}

}  // namespace vn::app
