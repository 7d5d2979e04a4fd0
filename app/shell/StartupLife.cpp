// The application's life after the terms gate: start-up, the continuity timer, sleep and
// wake, the launch sources, and the orderly teardown at exit.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTextCharFormat>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <limits>
#include <mutex>

#include "app/AppDelegate.h"
#include "app/shell/QuickConnectPresenter.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/WorkspaceController.h"
#include "app/ChatUiShell.h"
#include "app/SessionInfo.h"
#include "app/Lifecycle.h"
#include "app/LaunchFlow.h"
#include "app/Localizer.h"
#include "app/views/Controls.h"
#include "app/views/QuickConnectViews.h"
#include "chat/Backend.h"
#include "chat/Session.h"
#include "chat/SessionUiBridge.h"
#include "chat/UiBridge.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Platform.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/host/RDCServer.h"

using namespace vn::app;
namespace chat = kelmark::vn2::chat;
namespace hub = kelmark::vn2::hubmodule;

namespace {
constexpr uint64_t kNoSubscription = std::numeric_limits<uint64_t>::max();
}  // namespace

struct AppDelegate::StartupArea {
  bool subscribed = false;
  bool hubStarted = false;
  // Set while a teardown waits for its reply; the first reply runs it, the second finds it gone.
  std::function<void()> terminationReply;
  // The chat session's way into the window, registered at start-up.
  std::shared_ptr<chat::SessionUiBridge> bridge;
  // Opens the links of the permission strip's texts.
  std::shared_ptr<HyperlinkTextFieldDelegate> links;
  // Set while an update relaunches the program: the new process resumes the session, so
  // quitting leaves it open (a quick-connect session is not ended, its link not renewed).
  bool keepSession = false;
};

AppDelegate::StartupArea& AppDelegate::startupArea() {
  VN_CHECK_MAIN_THREAD();
  if (!startupArea_) {
    startupArea_ = std::make_shared<StartupArea>();
    st().monitorsNotifyId = kNoSubscription;
    st().connectionsNotifyId = kNoSubscription;
  }
  return *startupArea_;
}


namespace {

// Links of the shell's text fields open in the browser (through the shell's hook).
class ShellLinks final : public HyperlinkTextFieldDelegate {
 public:
  explicit ShellLinks(AppDelegate& app) : app_(app) {}
  void linkClicked(HyperlinkTextField*, const QString& url) override {
    app_.openUrl(QUrl(url));
  }

 private:
  AppDelegate& app_;
};


// The autostart entry an earlier installation may have left for the user.
QString AutostartEntry() {
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (config.isEmpty()) config = QDir::homePath() + "/.config";
  return config + "/autostart/veltrane-operator.desktop";
}

}  // namespace

void AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& args) {
  VN_CHECK_MAIN_THREAD();
  auto& area = startupArea();
  auto& s = st();
  // Logging in at login is not offered: an entry left by an earlier installation goes.
  QFile::remove(AutostartEntry());
  const auto& info = platform::bundle::Get();
  // The start banner: information, not an error.
  TLOG.Info("============ %s %s ============", info.bundleName.c_str(), platform::bundle::VersionText().c_str());

  s.rdcConnections.clear();
  defaults().registerDefaults(AppDelegateState::RegisteredDefaults());
  s.loadViewModes(defaults());

  // A window handed in from outside was set up by whoever made it; ours is set up here,
  // before it is shown (size, saved frame, first run, menus, the first layout).
  const bool ownWindow = !workspace_->window();
  if (ownWindow) buildMainWindow();
  if (QMainWindow* window = workspace_->window()) {
    if (auto* bar = window->menuBar())
      for (QAction* action : bar->actions())
        if (QMenu* menu = action->menu()) ReplaceAppnameInMenu(menu, QString::fromStdString(info.bundleName));
    if (ownWindow) tuneControls();
    window->show();
  }
  // The permission strip's names and its help link over the whole text, to the knowledge
  // base's page on granting the permissions.
  if (!area.links) area.links = std::make_shared<ShellLinks>(*this);
  permissionStrip_->setUpTexts(area.links.get(), QuickConnectHelpHost() + "/grant-macos-permissions/");

  // Chat events reach the window through the coalesced reload.
  if (!area.bridge)
    area.bridge = ChatUiShell::Install(model_, chatSession(), hubModule(),
                                       [this](uint32_t flags) { status_->reloadData(static_cast<int32_t>(flags)); });

  // The viewer sessions' front ends are the workspace's: their windows reach it directly.
  hubModule().connections().set_viewer_frontends(
      [windows = workspace_->remoteWindows().weak_from_this()](const std::string&, const std::string& groupId) {
        auto w = windows.lock();
        return w ? w->frontends(groupId) : RDCFrontendFactory{};
      });
  // The hub's events continue on the main queue.
  s.monitorsNotifyId = static_cast<uint64_t>(hubModule().connections().subscribe_monitors(
      [this](const std::string& nodeId, const std::string& groupId, const SL::Screen_Capture::Monitor& m,
             bool windowOpen, uint32_t error) {
        session_->onMonitorEvent(nodeId, groupId, m.Id, m.Index, m.Width, m.Height,
                                 std::string(m.Name, strnlen(m.Name, sizeof m.Name)), windowOpen, error);
      }));
  s.connectionsNotifyId = static_cast<uint64_t>(hubModule().protocol().subscribe_connection_events(
      [this](const std::string& status, const std::string& groupId, const std::string& userId,
             const std::string& nodeId) { session_->onConnectionEvent(status, groupId, userId, nodeId); }));
  area.subscribed = true;

  lifecycle_->startContinuity();
  lifecycle_->watchSleep();

  // This computer serves its screen, and takes keys and pointer, only while the person here
  // has allowed an operator through the request banner, and only to a node of that operator:
  // each viewer's input is gated by its own operator, so withdrawing one leaves the others.
  // The host service is made on its first use, which passes this gate first.
  // The gate runs on the hub's threads; the session it asks outlives the hub's channels.
  hubModule().connections().set_host_gate(
      [session = &chatSession(), hostServer = hostServer_, gated = std::make_shared<std::once_flag>()](
          const std::string& peerNode) {
        if (!session->HostControlAllowedFor(peerNode)) return false;
        std::call_once(*gated, [&] {
          if (auto server = hostServer ? hostServer() : nullptr)
            server->SetInputGate([session](const std::string& node) { return session->HostControlAllowedFor(node); });
        });
        return true;
      });

  hubModule().hub().start();
  area.hubStarted = true;

  session_->launch(args);
}

void AppDelegate::closeSession() {
  if (chatSession_) chatSession_->Logout();
  if (startupArea().hubStarted) hubModule().hub().close();
}

void AppDelegate::replayLastUrl() {
  if (st().lastUsedUrl.empty()) return;  // the continuity timer stays stopped
  session_->processUrl(st().lastUsedUrl);
  lifecycle_->startContinuity();
}

void AppDelegate::continuityTimerFired() {
  if (!lifecycle_->continuityGap()) return;
  TLOG.Info("continuity gap: the session is opened again");
  lifecycle_->stopContinuity();
  closeSession();
  QTimer::singleShot(1000, this, [this] { replayLastUrl(); });
}

void AppDelegate::willSleep() {
  TLOG.Info("will sleep");
  lifecycle_->stopContinuity();
  closeSession();
}

void AppDelegate::didWake() {
  TLOG.Info("did wake");
  QTimer::singleShot(1000, this, [this] { replayLastUrl(); });
}

void AppDelegate::updaterWillRelaunch() {
  if (st().lastUsedUrl.empty()) defaults().removeObject("RelaunchWithUrl");
  else defaults().setObject("RelaunchWithUrl", QString::fromStdString(st().lastUsedUrl));
  startupArea().keepSession = !st().lastUsedUrl.empty();
}

void AppDelegate::updaterRelaunchFailed() {
  defaults().removeObject("RelaunchWithUrl");
  startupArea().keepSession = false;
}

bool AppDelegate::confirmTermination() {
  if (!st().quickMode || st().quickConnectState != vn::app::QuickConnectState::CustomerConnected) return true;
  TLOG.Info("asking before the connected customer's session is left");
  if (confirmHook) return confirmHook();
  QMessageBox box(workspace_->window());
  box.setIcon(QMessageBox::Warning);
  box.setText(Localizer::text("IDS_DISCONNECT_TITLE"));
  box.setInformativeText(Localizer::text("IDS_DISCONNECT_TEXT"));
  QPushButton* disconnect = box.addButton(Localizer::text("IDS_DISCONNECT"), QMessageBox::AcceptRole);
  box.setDefaultButton(disconnect);
  box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
  box.exec();
  return box.clickedButton() == disconnect;
}

bool AppDelegate::requestTermination(std::function<void()> done, int fallbackMs, bool askFirst) {
  if (askFirst && !confirmTermination()) return false;
  auto& area = startupArea();
  if (st().quickMode && !area.keepSession) {
    if (chatSession_) chatSession_->EndSession();
  }
  area.terminationReply = std::move(done);
  auto reply = [this] {
    if (auto done = std::exchange(startupArea().terminationReply, nullptr)) done();
  };
  QTimer::singleShot(0, this, [this, reply] {
    teardown();
    QTimer::singleShot(0, this, reply);
  });
  QTimer::singleShot(fallbackMs, this, reply);
  return true;
}

void AppDelegate::teardown() {
  auto& area = startupArea();
  auto& s = st();
  // The customer's link is renewed at the end of a session, not for a relaunch that resumes it.
  if (!area.keepSession) quickConnectFlow_->refreshToken();
  if (s.monitorsNotifyId != kNoSubscription) {
    hubModule().connections().unsubscribe_monitors(static_cast<int>(s.monitorsNotifyId));
    hubModule().connections().set_viewer_frontends(nullptr);
    s.monitorsNotifyId = kNoSubscription;
  }
  if (s.connectionsNotifyId != kNoSubscription) {
    hubModule().protocol().unsubscribe(static_cast<int>(s.connectionsNotifyId));
    s.connectionsNotifyId = kNoSubscription;
  }
  lifecycle_->stopContinuity();
  lifecycle_->stopWatchingSleep();
  quickConnectFlow_->close();
  if (chatSession_) chatSession_->Logout();  // none before the terms were accepted
  if (area.hubStarted) hubModule().hub().close();
}

void AppDelegate::applicationWillTerminate() {
  saveWindowFrame();
  defaults().setObject("FirstRun", false);
  auto& area = startupArea();
  if (area.hubStarted) {
    // The hub connection first, then the module's probes and channel attempts, before
    // anything they use goes.
    hubModule().stop();
    area.hubStarted = false;
  }
  releaseChatBridge();
}

void AppDelegate::releaseChatBridge() {
  if (!startupArea_ || !startupArea_->bridge) return;
  chat::SetUiBridge(nullptr);
  VNSessionInfo::Set(nullptr);
  startupArea_->bridge.reset();
}
