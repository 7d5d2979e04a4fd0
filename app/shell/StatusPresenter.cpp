// Status and errors: the status and error pages, the error page's actions and the coalesced
// reload step through which chat events reach the window.
#include "app/shell/StatusPresenter.h"

#include <QApplication>
#include <QClipboard>
#include <QMainWindow>
#include <QUrl>

#include "app/AppDelegateState.h"
#include "app/LaunchUrl.h"
#include "app/Model.h"
#include "app/SessionPanel.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "app/shell/AccessPresenter.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/LifecycleController.h"
#include "app/shell/PermissionStripController.h"
#include "app/shell/StatusPagesController.h"
#include "app/shell/ToolbarController.h"
#include "app/shell/WorkspaceController.h"
#include "app/views/VNChatView.h"
#include "app/views/VNChatViewLogic.h"
#include "chat/Session.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {

namespace {

// Both statuses allow writing; reloadStep treats "rc" apart, as the one status in which the
// elapsed clock is not stopped.
bool IsActiveChat(const std::string& status) { return status == "ready" || status == "rc"; }

}  // namespace

// reload_ owns the coalescer, whose callback captures this: flags given to reloadData come back
// through it to reloadStep, so the presenter must stay at one address.
StatusPresenter::StatusPresenter(AppDelegateState& state, Model& model, Areas areas, Hooks hooks)
    : state_(state),
      model_(model),
      areas_(areas),
      hooks_(std::move(hooks)),
      reload_(std::make_unique<ReloadCoalescer>([this](int32_t flags) { reloadStep(flags); })) {}

// Defined here, where ReloadCoalescer is a complete type, as deleting it through reload_ needs.
StatusPresenter::~StatusPresenter() = default;

void StatusPresenter::setStatus(const std::string& status) {
  VN_CHECK_MAIN_THREAD();
  state_.status = status;
  TLOG.Info("%s %s", "setStatus:", status.c_str());
  if (status == "logging" || status == "connecting") areas_.pages.showConnectingText();
  if (const char* page = PageForStatus(status)) areas_.pages.selectPage(page);
  // The "Ready" controls follow the page shown, not the value.
  const bool ready = areas_.pages.pageIs(kPageReady);
  areas_.toolbar.showReadyControls(ready);
  areas_.strip.setShown(ready);
  hooks_.reloadLayout();
}

void StatusPresenter::setError(const std::string& code) {
  VN_CHECK_MAIN_THREAD();
  areas_.pages.selectPage(kPageError);
  const ErrorPage page = ErrorPageFor(code);
  // false is passed for the check that the error page starts by itself. The result is ignored, so
  // unlike checkForUpdates this does not fall back to the download page, which would quit the
  // program.
  if (page.backgroundUpdateCheck) hooks_.updateCheck(false);
  areas_.pages.showError(page);
  areas_.toolbar.hideSessionControls();
  hooks_.reloadLayout();
}

void StatusPresenter::reloadData(int32_t flags) {
  VN_CHECK_MAIN_THREAD();
  reload_->reloadData(flags);
}

bool StatusPresenter::canWriteMessages() const {
  if (state_.clientId.empty()) return false;
  return IsActiveChat(model_.chatForUser(state_.clientId)->status());
}

bool StatusPresenter::canSendMessages() const {
  return canWriteMessages() && areas_.chatPanel.hasMessageText();
}

void StatusPresenter::reloadStep(int32_t flags) {
  VN_CHECK_MAIN_THREAD();
  TLOG.Info("reload %d", flags);
  auto& s = state_;
  auto chat = model_.chatForUser(s.clientId);
  for (auto& user : model_.users()) {
    user->update();
    for (auto& node : user->nodes()) node->update();
  }
  // One copy of the status, taken after the updates, steers the clock, the status step and the
  // reconnecting display of this pass.
  const std::string chatStatus = chat->status();
  // Demo mode shows the client's first display from the chat session (outside demo mode
  // monitors come from the hub's monitor events).
  if (s.demoMode && !s.currentUser.empty() && !s.currentNode.empty()) {
    auto node = model_.addUserWithId(s.currentUser)->addNodeWithId(s.currentNode);
    int32_t id = -1, width = 0, height = 0;
    std::string name;
    if (hooks_.chatSession().GetNodeDisplay(s.currentNode, id, name, width, height) && id != -1) {
      auto monitor = node->addMonitorWithId(id);
      monitor->monitorName = name;
      monitor->width = width;
      monitor->height = height;
      // The display is chosen only while no monitor is selected, so later reloads leave an
      // existing choice alone.
      if (s.currentMonitors.empty()) {
        hooks_.switchMonitor(s.currentUser, s.currentNode, id);
        hooks_.reloadLayout();
      }
    }
  }
  hooks_.reloadMonitorsMenu();
  // Any status but "rc" ends the elapsed time: the start value is cleared and the clock stopped,
  // so a later "rc" does not count from an old start.
  if (chatStatus != "rc") {
    s.rcStart = 0;
    areas_.lifecycle.stopElapsedClock();
  }
  areas_.chatPanel.hideElapsed();

  // Runs before the chat panel is refreshed, so a page change or a monitor switch made there comes
  // before the rows and the write state are set.
  if (flags & 2) statusStep(chatStatus);

  // Header.
  auto info = model_.userInfo();
  areas_.chatPanel.showOperator(info.get());

  // Chat list: the rows again, the reader's position remembered for after the layout.
  VNChatView* view = areas_.chatPanel.chatView();
  VNChatView::ReadingPosition reading;
  if (view) {
    reading = view->readingPosition();
    view->reloadMessages(s.clientId.empty() ? std::vector<VNChatItemPtr>{} : chat->messages());
  }

  areas_.chatPanel.setWritable(canWriteMessages(), canSendMessages(), VNChatIsReconnecting(s.clientId, chatStatus));
  if (flags & 4) areas_.toolbar.markUnread();
  // 5 is 1 | 4, so either bit refreshes the banner and the count: flags 6 gives 6 & 5 = 4 and
  // enters, flags 2 gives 0 and does not.
  if (flags & 5) {
    areas_.pages.hideAccessView();
    long long count = 0;
    for (const auto& item : chat->messages())
      if (!std::dynamic_pointer_cast<VNChatItemDate>(item)) ++count;
    areas_.chatPanel.showMessageCount(count);
  }
  // The step hid the banner and the strip; show them again for the current operators.
  areas_.access.reload();
  areas_.chatPanel.activateLayout();
  if (view) view->restoreReadingPosition(reading);

  // The message field keeps its insertion point and takes the keyboard.
  areas_.chatPanel.focusMessageField();
  if (QMainWindow* window = areas_.workspace.window(); flags < 0 && window) QApplication::alert(window);
}

void StatusPresenter::statusStep(const std::string& chatStatus) {
  auto& s = state_;
  const std::string loginError = tarvik::Settings::Get(tarvik::Settings::kLoginError);
  TLOG.Info("status=%s, error=%s", chatStatus.c_str(), loginError.c_str());
  const StatusStep step = DecideStatusStep(chatStatus, loginError, s.quickMode);
  // Each part of the step is optional and tested separately, so one pass can set a status, mark
  // the placeholders away and then show an error. The layout request at the end also covers a pass
  // in which neither setStatus nor setError ran.
  if (step.status) setStatus(*step.status);
  // A quick session that is already Completed is not set back to CustomerConnected.
  if (step.quickReady && s.quickConnectState != vn::app::QuickConnectState::Completed) {
    s.quickConnectState = vn::app::QuickConnectState::CustomerConnected;
    if (!s.clientId.empty()) {
      auto nodes = hooks_.chatSession().GetOnlineNodes(s.clientId);
      if (nodes.size() == 1 && s.currentNode.empty()) hooks_.switchMonitor(s.clientId, *nodes.begin(), -1);
    }
  }
  if (step.away) {
    areas_.workspace.setNodePlaceholdersAway();
    if (s.quickMode) hooks_.quickCustomerGone();
  }
  if (step.error) setError(*step.error);
  // A login error replaces the page texts and the button action that step.error may just have set.
  if (step.loginError) setError(*step.loginError);
  hooks_.reloadLayout();
}

// None does nothing. Without a default label a compiler can warn when a new ErrorAction value has
// no case here.
void StatusPresenter::runErrorAction(ErrorAction action) {
  switch (action) {
    case ErrorAction::RetryConnect: retryConnect(); break;
    case ErrorAction::OpenAccountAndQuit: openAccountAndQuit(); break;
    case ErrorAction::CheckForUpdates: checkForUpdates(); break;
    case ErrorAction::CopyToClipboard: copyErrorToClipboard(); break;
    case ErrorAction::None: break;
  }
}

void StatusPresenter::retryConnect() {
  const std::string url = state_.lastUsedUrl;
  if (!url.empty()) hooks_.reconnect(url);
  else hooks_.startQuickConnectWizard();
}

void StatusPresenter::openAccountAndQuit() {
  openUrlAndQuit(QUrl(QString::fromStdString(platform::bundle::Get().accountURL)));
}

// The link goes out before the program is told to end; the other way round the page might not be
// opened.
void StatusPresenter::openUrlAndQuit(const QUrl& url) {
  hooks_.openUrl(url);
  hooks_.terminate();
}

void StatusPresenter::copyErrorToClipboard() {
  // Before the pages are built there is no message, and the clipboard keeps its contents instead
  // of being overwritten with an empty text.
  if (areas_.pages.pages()) QApplication::clipboard()->setText(areas_.pages.errorMessage());
}

void StatusPresenter::checkForUpdates() {
  // A false result means that the update check did not take the request, and the download page is
  // opened instead. That page is built from the last used link, so with lastUsedUrl empty nothing
  // happens.
  if (!hooks_.updateCheck(true)) openDownloadUrl();
}

void StatusPresenter::openDownloadUrl() {
  const std::string& last = state_.lastUsedUrl;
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
  // For example "a&b" becomes "a%26b" and stays one parameter value.
  const QByteArray token = QUrl::toPercentEncoding(QString::fromStdString(GetUrlParam(*query, "token")));
  openUrlAndQuit(QUrl(QStringLiteral("https://%1/builds/?token=%2").arg(QString::fromStdString(server), QString::fromLatin1(token))));
}

}  // namespace vn::app
