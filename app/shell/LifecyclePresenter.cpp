// The application's life after the terms gate: start-up, the continuity timer, sleep and
// wake, the launch sources, and the orderly teardown at exit.
#include "app/shell/LifecyclePresenter.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <limits>
#include <mutex>

#include "app/AppDelegateState.h"
#include "app/ChatUiShell.h"
#include "app/Lifecycle.h"
#include "app/Localizer.h"
#include "app/SessionInfo.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/QuickConnectPresenter.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/WorkspaceController.h"
#include "app/views/Controls.h"
#include "app/views/QuickConnectViews.h"
#include "chat/Session.h"
#include "chat/SessionUiBridge.h"
#include "chat/UiBridge.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/host/RDCServer.h"

namespace chat = kelmark::vn2::chat;

namespace vn::app {
namespace {

constexpr uint64_t kNoSubscription = std::numeric_limits<uint64_t>::max();

// The autostart entry an earlier installation may have left for the user.
QString AutostartEntry() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + "/.config";
  return config + "/autostart/veltrane-operator.desktop";
}

}  // namespace

// The host service once the hub's gate handed it its input gate: set once on a hub thread,
// read on the main thread.
struct LifecyclePresenter::GatedHost {
  std::once_flag once;
  std::mutex lock;
  std::weak_ptr<RDCServer> server;  // guarded by lock
};

LifecyclePresenter::LifecyclePresenter(AppDelegateState& state, std::shared_ptr<Model> model, Areas areas,
                                       Hooks hooks, QObject* parent)
    : QObject(parent),
      state_(state),
      model_(std::move(model)),
      areas_(areas),
      hooks_(std::move(hooks)),
      gatedHost_(std::make_shared<GatedHost>()) {
  VN_CHECK_MAIN_THREAD();
  state_.monitorsNotifyId = kNoSubscription;
  state_.connectionsNotifyId = kNoSubscription;
}

LifecyclePresenter::~LifecyclePresenter() { releaseChatBridge(); }

void LifecyclePresenter::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  VN_CHECK_MAIN_THREAD();
  auto& s = state_;
  // Logging in at login is not offered: an entry left by an earlier installation goes.
  QFile::remove(AutostartEntry());
  const auto& info = platform::bundle::Get();
  // The start banner: information, not an error.
  TLOG.Info("============ %s %s ============", info.bundleName.c_str(), platform::bundle::VersionText().c_str());

  s.rdcConnections.clear();
  hooks_.defaults().registerDefaults(AppDelegateState::RegisteredDefaults());
  s.loadViewModes(hooks_.defaults());

  // A window handed in from outside was set up by whoever made it; ours is set up here,
  // before it is shown (size, saved frame, first run, menus, the first layout).
  const bool ownWindow = !areas_.workspace.window();
  if (ownWindow) hooks_.buildMainWindow();
  if (QMainWindow* window = areas_.workspace.window()) {
    if (auto* bar = window->menuBar())
      for (QAction* action : bar->actions())
        if (QMenu* menu = action->menu()) ReplaceAppnameInMenu(menu, QString::fromStdString(info.bundleName));
    if (ownWindow) hooks_.tuneControls();
    window->show();
  }
  // The permission strip's names and its help link over the whole text, to the knowledge
  // base's page on granting the permissions.
  if (!links_) links_ = std::make_shared<HyperlinkOpener>(hooks_.openUrl);
  areas_.strip.setUpTexts(links_.get(), QuickConnectHelpHost() + "/grant-macos-permissions/");

  // Chat events reach the window through the coalesced reload.
  if (!bridge_)
    bridge_ = ChatUiShell::Install(model_, hooks_.chatSession(), hooks_.hubModule(),
                                   [this](uint32_t flags) { areas_.status.reloadData(static_cast<int32_t>(flags)); });

  // The viewer sessions' front ends are the workspace's: their windows reach it directly.
  hooks_.hubModule().connections().set_viewer_frontends(
      [windows = areas_.workspace.remoteWindows().weak_from_this()](const std::string&, const std::string& groupId) {
        auto w = windows.lock();
        return w ? w->frontends(groupId) : RDCFrontendFactory{};
      });
  // The hub's events continue on the main queue.
  s.monitorsNotifyId = static_cast<uint64_t>(hooks_.hubModule().connections().subscribe_monitors(
      [this](const std::string& nodeId, const std::string& groupId, const SL::Screen_Capture::Monitor& m,
             bool windowOpen, uint32_t error) {
        areas_.session.onMonitorEvent(nodeId, groupId, m.Id, m.Index, m.Width, m.Height,
                                      std::string(m.Name, strnlen(m.Name, sizeof m.Name)), windowOpen, error);
      }));
  s.connectionsNotifyId = static_cast<uint64_t>(hooks_.hubModule().protocol().subscribe_connection_events(
      [this](const std::string& status, const std::string& groupId, const std::string& userId,
             const std::string& nodeId) { areas_.session.onConnectionEvent(status, groupId, userId, nodeId); }));

  areas_.lifecycle.startContinuity();
  areas_.lifecycle.watchSleep();

  // This computer serves its screen, and takes keys and pointer, only while the person here
  // has allowed an operator through the request banner, and only to a node of that operator:
  // each viewer's input is gated by its own operator, so withdrawing one leaves the others.
  // The host service is made on its first use, which passes this gate first.
  // The gate runs on the hub's threads; the session it asks outlives the hub's channels.
  hooks_.hubModule().connections().set_host_gate(
      [session = &hooks_.chatSession(), hostServer = hooks_.hostServer, gated = gatedHost_](
          const std::string& peerNode) {
        if (!session->HostControlAllowedFor(peerNode)) return false;
        std::call_once(gated->once, [&] {
          if (auto server = hostServer ? hostServer() : nullptr) {
            server->SetInputGate([session](const std::string& node) { return session->HostControlAllowedFor(node); });
            std::lock_guard<std::mutex> lock(gated->lock);
            gated->server = server;
          }
        });
        return true;
      });

  hooks_.hubModule().hub().start();
  hubStarted_ = true;

  areas_.session.launch(args);
}

void LifecyclePresenter::closeSession() {
  if (auto* session = hooks_.handedChatSession()) session->Logout();
  if (hubStarted_) hooks_.hubModule().hub().close();
}

void LifecyclePresenter::replayLastUrl() {
  if (state_.lastUsedUrl.empty()) return;  // the continuity timer stays stopped
  areas_.session.processUrl(state_.lastUsedUrl);
  areas_.lifecycle.startContinuity();
}

void LifecyclePresenter::continuityTimerFired() {
  if (!areas_.lifecycle.continuityGap()) return;
  TLOG.Info("continuity gap: the session is opened again");
  areas_.lifecycle.stopContinuity();
  closeSession();
  QTimer::singleShot(1000, this, [this] { replayLastUrl(); });
}

void LifecyclePresenter::willSleep() {
  TLOG.Info("will sleep");
  areas_.lifecycle.stopContinuity();
  closeSession();
}

void LifecyclePresenter::didWake() {
  TLOG.Info("did wake");
  QTimer::singleShot(1000, this, [this] { replayLastUrl(); });
}

void LifecyclePresenter::updaterWillRelaunch() {
  // A quick-connect session is resumed only once its customer is there: the new process
  // resumes a session from its link, not a wizard's screen, and would wait on "Connecting"
  // with no customer link shown. Without one it starts its wizard afresh.
  const bool resumable = !state_.lastUsedUrl.empty() &&
                         (!state_.quickMode || state_.quickConnectState == QuickConnectState::CustomerConnected);
  if (!resumable) hooks_.defaults().removeObject("RelaunchWithUrl");
  else hooks_.defaults().setObject("RelaunchWithUrl", QString::fromStdString(state_.lastUsedUrl));
  keepSession_ = resumable;
}

void LifecyclePresenter::updaterRelaunchFailed() {
  hooks_.defaults().removeObject("RelaunchWithUrl");
  keepSession_ = false;
}

bool LifecyclePresenter::confirmTermination() {
  if (!state_.quickMode || state_.quickConnectState != QuickConnectState::CustomerConnected) return true;
  TLOG.Info("asking before the connected customer's session is left");
  if (confirmHook) return confirmHook();
  QMessageBox box(areas_.workspace.window());
  box.setIcon(QMessageBox::Warning);
  box.setText(Localizer::text("IDS_DISCONNECT_TITLE"));
  box.setInformativeText(Localizer::text("IDS_DISCONNECT_TEXT"));
  QPushButton* disconnect = box.addButton(Localizer::text("IDS_DISCONNECT"), QMessageBox::AcceptRole);
  box.setDefaultButton(disconnect);
  box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.exec();
  return box.clickedButton() == disconnect;
}

bool LifecyclePresenter::requestTermination(std::function<void()> done, int fallbackMs, bool askFirst) {
  if (askFirst && !confirmTermination()) return false;
  if (state_.quickMode && !keepSession_) {
    if (auto* session = hooks_.handedChatSession()) session->EndSession();
  }
  terminationReply_ = std::move(done);
  auto reply = [this] {
    if (auto done = std::exchange(terminationReply_, nullptr)) done();
  };
  QTimer::singleShot(0, this, [this, reply] {
    teardown();
    QTimer::singleShot(0, this, reply);
  });
  QTimer::singleShot(fallbackMs, this, reply);
  return true;
}

void LifecyclePresenter::teardown() {
  auto& s = state_;
  // The customer's link is renewed at the end of a session, not for a relaunch that resumes it.
  if (!keepSession_) areas_.quickConnect.refreshToken();
  if (s.monitorsNotifyId != kNoSubscription) {
    hooks_.hubModule().connections().unsubscribe_monitors(static_cast<int>(s.monitorsNotifyId));
    hooks_.hubModule().connections().set_viewer_frontends(nullptr);
    s.monitorsNotifyId = kNoSubscription;
  }
  if (s.connectionsNotifyId != kNoSubscription) {
    hooks_.hubModule().protocol().unsubscribe(static_cast<int>(s.connectionsNotifyId));
    s.connectionsNotifyId = kNoSubscription;
  }
  areas_.lifecycle.stopContinuity();
  areas_.lifecycle.stopWatchingSleep();
  areas_.quickConnect.close();
  if (auto* session = hooks_.handedChatSession()) session->Logout();  // none before the terms were accepted
  if (hubStarted_) hooks_.hubModule().hub().close();
}

void LifecyclePresenter::applicationWillTerminate() {
  hooks_.saveWindowFrame();
  hooks_.defaults().setObject("FirstRun", false);
  if (hubStarted_) {
    // The hub connection first, then the module's probes and channel attempts, before
    // anything they use goes.
    hooks_.hubModule().stop();
    hubStarted_ = false;
  }
  releaseChatBridge();
}

void LifecyclePresenter::hostControlChanged() {
  VN_CHECK_MAIN_THREAD();
  std::shared_ptr<RDCServer> server;
  {
    std::lock_guard<std::mutex> lock(gatedHost_->lock);
    server = gatedHost_->server.lock();
  }
  if (server) server->RecheckInputGate();
}

void LifecyclePresenter::releaseChatBridge() {
  if (!bridge_) return;
  chat::SetUiBridge(nullptr);
  VNSessionInfo::Set(nullptr);
  bridge_.reset();
}

}  // namespace vn::app
