// Status pages of the main window: Loading, Ready and Error, with the request banner and the
// remote-control strip, and the coalesced reload step through which chat events reach them.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFrame>
#include <QIcon>
#include <QPixmap>
#include <QStyle>
#include <QTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextCursor>
#include <QUrl>
#include <QVBoxLayout>

#include <set>

#include "app/AppDelegate.h"
#include "app/LaunchUrl.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/RequestBanner.h"
#include "app/SessionPanel.h"
#include "app/shell/AccessPresenter.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/Selection.h"
#include "app/shell/StatusPagesController.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/WorkspaceController.h"
#include "app/views/Controls.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "app/views/VNChatView.h"
#include "app/views/VNChatViewLogic.h"
#include "app/views/VNChatViewPanel.h"
#include "chat/Session.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/ThreadCheck.h"

using namespace vn::app;

namespace {

// canWriteMessages accepts only these two statuses; in any other the chat is read-only.
bool IsActiveChat(const std::string& status) { return status == "ready" || status == "rc"; }

}  // namespace

struct AppDelegate::StatusArea {
  std::unique_ptr<ReloadCoalescer> reload;
};

// The area is built on first use. The thread check comes first because the test and the creation
// below are not synchronised.
AppDelegate::StatusArea& AppDelegate::statusArea() {
  VN_CHECK_MAIN_THREAD();
  if (!statusArea_) {
    statusArea_ = std::make_shared<StatusArea>();
    statusArea_->reload = std::make_unique<ReloadCoalescer>([this](int32_t flags) { reloadTimerFired(flags); });
  }
  return *statusArea_;
}

void AppDelegate::buildStatusPages(QStackedWidget* pages) { statusPages_->build(pages); }

void AppDelegate::setStatus(const std::string& status) {
  VN_CHECK_MAIN_THREAD();
  st().status = status;
  TLOG.Info("%s %s", "setStatus:", status.c_str());
  if (status == "logging" || status == "connecting") statusPages_->showConnectingText();
  // A null result from PageForStatus leaves the current page in place; the controls below are then
  // set for that page.
  if (const char* page = PageForStatus(status)) statusPages_->selectPage(page);
  // The "Ready" controls follow the page shown, not the value.
  const bool ready = statusPages_->pageIs(kPageReady);
  toolbar_->showReadyControls(ready);
  permissionStrip_->setShown(ready);
  reloadLayout();
}

// Changes the page but leaves st().status as it was, so the stored status does not tell that an
// error is shown.
void AppDelegate::setError(const std::string& code) {
  VN_CHECK_MAIN_THREAD();
  statusPages_->selectPage(kPageError);
  const ErrorPage page = ErrorPageFor(code);
  if (page.backgroundUpdateCheck && updateCheckHook) updateCheckHook(false);
  statusPages_->showError(page);
  toolbar_->hideSessionControls();
  reloadLayout();
}

// Only hands the flags to the coalescer; the work is done in reloadTimerFired when the coalescer
// calls back.
void AppDelegate::reloadData(int32_t flags) { statusArea().reload->reloadData(flags); }

bool AppDelegate::canWriteMessages() {
  if (st().clientId.empty()) return false;
  return IsActiveChat(model_->chatForUser(st().clientId)->status());
}

bool AppDelegate::canSendMessages() {
  return canWriteMessages() && chatPanel_->hasMessageText();
}

void AppDelegate::reloadTimerFired(int32_t flags) {
  VN_CHECK_MAIN_THREAD();
  TLOG.Info("reload %d", flags);
  auto& s = st();
  auto chat = model_->chatForUser(s.clientId);
  // Users and their nodes are updated before the chat status is read, so the rest of the step
  // works from the status after the update.
  for (auto& user : model_->users()) {
    user->update();
    for (auto& node : user->nodes()) node->update();
  }
  const std::string chatStatus = chat->status();
  // Demo mode shows the client's first display from the chat session (outside demo mode
  // monitors come from the hub's monitor events).
  if (s.demoMode && !s.currentUser.empty() && !s.currentNode.empty()) {
    auto node = model_->addUserWithId(s.currentUser)->addNodeWithId(s.currentNode);
    int32_t id = -1, width = 0, height = 0;
    std::string name;
    // id starts at -1 and must have been set to something else, so a successful call that gives no
    // display id adds no monitor.
    if (chatSession().GetNodeDisplay(s.currentNode, id, name, width, height) && id != -1) {
      auto monitor = node->addMonitorWithId(id);
      monitor->monitorName = name;
      monitor->width = width;
      monitor->height = height;
      if (s.currentMonitors.empty()) {
        switchMonitor(s.currentUser, s.currentNode, id);
        reloadLayout();
      }
    }
  }
  reloadMonitorsMenu();
  if (chatStatus != "rc") {
    s.rcStart = 0;
    lifecycle_->stopElapsedClock();
  }
  chatPanel_->hideElapsed();

  // flags is a bit set: 2 runs the status step, 4 marks unread, 1 or 4 refreshes the banner and
  // the count, and the sign bit asks for an alert. With 3, both 3 & 2 and 3 & 5 are non-zero but 3
  // & 4 is zero, so the status step and the count run without the unread mark.
  if (flags & 2) statusStep(chatStatus);

  // Header.
  auto info = model_->userInfo();
  chatPanel_->showOperator(info.get());

  // Chat list: the rows again, the reader's position remembered for after the layout.
  VNChatView* view = chatPanel_->chatView();
  VNChatView::ReadingPosition reading;
  if (view) {
    reading = view->readingPosition();
    // An empty client id clears the list. The position has to be read first, because this call
    // replaces the rows it refers to.
    view->reloadMessages(s.clientId.empty() ? std::vector<VNChatItemPtr>{} : chat->messages());
  }

  chatPanel_->setWritable(canWriteMessages(), canSendMessages(), VNChatIsReconnecting(s.clientId, chatStatus));
  if (flags & 4) toolbar_->markUnread();
  if (flags & 5) {
    statusPages_->hideAccessView();
    // VNChatItemDate entries stand in the same list but are not counted: seven entries, two of
    // them dates, give 5.
    long long count = 0;
    for (const auto& item : chat->messages())
      if (!std::dynamic_pointer_cast<VNChatItemDate>(item)) ++count;
    chatPanel_->showMessageCount(count);
  }
  // The step hid the banner and the strip; show them again for the current operators.
  access_->reload();
  chatPanel_->activateLayout();
  if (view) view->restoreReadingPosition(reading);

  // The message field keeps its insertion point and takes the keyboard.
  chatPanel_->focusMessageField();
  // Negative flags mean that the top bit is set. Qt shows the alert only while the window is not
  // the active one.
  if (QMainWindow* window = workspace_->window(); flags < 0 && window) QApplication::alert(window);
}

// The order decides what the user ends up seeing: the status page is selected first, an error that
// follows replaces it, and a login error, set last, wins over both.
void AppDelegate::statusStep(const std::string& chatStatus) {
  auto& s = st();
  const std::string loginError = tarvik::Settings::Get(tarvik::Settings::kLoginError);
  TLOG.Info("status=%s, error=%s", chatStatus.c_str(), loginError.c_str());
  const StatusStep step = DecideStatusStep(chatStatus, loginError, s.quickMode);
  if (step.status) setStatus(*step.status);
  if (step.quickReady && s.quickConnectState != vn::app::QuickConnectState::Completed) {
    s.quickConnectState = vn::app::QuickConnectState::CustomerConnected;
    if (!s.clientId.empty()) {
      auto nodes = chatSession().GetOnlineNodes(s.clientId);
      // Only an unambiguous case is opened without asking: one online node and none chosen yet.
      // With two nodes online nothing is switched.
      if (nodes.size() == 1 && s.currentNode.empty()) switchMonitor(s.clientId, *nodes.begin(), -1);
    }
  }
  if (step.away) {
    setNodePlaceholdersAway();
    if (s.quickMode) {
      showQuickConnectCompleteWizard();
      quickConnectRefreshToken();
    }
  }
  if (step.error) setError(*step.error);
  if (step.loginError) setError(*step.loginError);
  reloadLayout();
}

void AppDelegate::retryConnect() {
  // A copy, so the link passed to processUrl stays the same whatever closing the hub does to the
  // state.
  const std::string url = st().lastUsedUrl;
  if (!url.empty()) {
    hubModule().hub().close();
    processUrl(url);
  } else {
    startQuickConnectWizard();
  }
}

void AppDelegate::openAccountAndQuit() {
  openUrlAndQuit(QUrl(QString::fromStdString(platform::bundle::Get().accountURL)));
}

void AppDelegate::openUrl(const QUrl& url) {
  if (openUrlHook) openUrlHook(url);
  else QDesktopServices::openUrl(url);
}

void AppDelegate::openUrlAndQuit(const QUrl& url) {
  openUrl(url);
  // With a hook set, the hook alone decides how the program ends; quit() is not called as well.
  if (terminateHook) terminateHook();
  else QApplication::quit();
}

void AppDelegate::copyErrorToClipboard() {
  if (statusPages_->pages()) QApplication::clipboard()->setText(statusPages_->errorMessage());
}

void AppDelegate::checkForUpdates() {
  if (updateCheckHook)
    updateCheckHook(true);
  else
    openDownloadUrl();
}

void AppDelegate::openDownloadUrl() {
  const std::string& last = st().lastUsedUrl;
  // Each early return here leaves the program running; only the last line opens a page and quits.
  if (last.empty()) return;
  const std::optional<std::string> query = LaunchQuery(last);
  if (!query) return;
  const std::string server = GetUrlParam(*query, "server");
  // The server becomes the page's host: only a host name or address with a port goes in,
  // and the token is encoded, so neither can change where the page points.
  if (!IsValidServer(server)) {
    TLOG.Warning("download page: the last link names no usable server");
    return;
  }
  const QByteArray token = QUrl::toPercentEncoding(QString::fromStdString(GetUrlParam(*query, "token")));
  // Both values go in through one arg call, which fills the markers in a single pass, so a "%"
  // sequence in an inserted value is not taken for another marker.
  openUrlAndQuit(QUrl(QStringLiteral("https://%1/builds/?token=%2").arg(QString::fromStdString(server), QString::fromLatin1(token))));
}
