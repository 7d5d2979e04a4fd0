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
#include "app/shell/Selection.h"
#include "app/views/Controls.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "app/views/VNChatView.h"
#include "app/views/VNChatViewPanel.h"
#include "chat/Session.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/ThreadCheck.h"

using namespace vn::app;

namespace {

// The answers of the banner and the strip go to the chat session about this computer's
// node; revoking also ends every channel group of the hub.
class SessionAccess final : public AccessTarget {
 public:
  std::set<std::string> operatorsInState(int32_t state) override {
    const std::string node = kelmark::vn2::hubmodule::Nodes::instance().own_node_id();
    if (node.empty()) return {};
    return kelmark::vn2::chat::Session::Instance().GetNodeOperators(node, state);
  }
  void grant(const std::string& id) override { kelmark::vn2::chat::Session::Instance().GrantRemoteControl(id); }
  void deny(const std::string& id) override { kelmark::vn2::chat::Session::Instance().DenyRemoteControl(id); }
  void disconnectAll() override { kelmark::vn2::hubmodule::Hub::instance().disconnect_all(); }
};

QLabel* MakeLabel(QWidget* parent, const char* name, bool wrap) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(wrap);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

QString Hex(uint32_t rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')); }

bool IsActiveChat(const std::string& status) { return status == "ready" || status == "rc"; }

// The operator's company logo, else the avatar, else the coloured face of the user id (no
// information at all: user id 0, the first colour).
QImage DisplayedUserAvatar(const VNChatUserInfo* info) {
  if (info && !info->logo.isNull()) return info->logo;
  if (info && !info->avatar.isNull()) return info->avatar;
  return VNImageNamed("faceChat" + VNChatUserInfo::colorForUserId(info ? info->userId : std::string("0")));
}

}  // namespace

struct AppDelegate::StatusArea {
  ErrorAction errorAction = ErrorAction::None;
  std::set<std::string> shownOperators;  // the pending operators the banner asks about
  std::unique_ptr<ReloadCoalescer> reload;
};

AppDelegate::StatusArea& AppDelegate::statusArea() {
  VN_CHECK_MAIN_THREAD();
  if (!statusArea_) {
    statusArea_ = std::make_shared<StatusArea>();
    statusArea_->reload = std::make_unique<ReloadCoalescer>([this](int32_t flags) { reloadTimerFired(flags); });
  }
  return *statusArea_;
}

void AppDelegate::buildStatusPages(QStackedWidget* pages) {
  tabView = pages;

  // Loading: a spinner with a title and a message.
  auto* loading = new QWidget(pages);
  loading->setObjectName(kPageLoading);
  auto* lv = new QVBoxLayout(loading);
  lv->addStretch(1);
  statusLoadingProgress = new VNProgress(loading);
  statusLoadingProgress->setObjectName("statusLoadingProgress");
  lv->addWidget(statusLoadingProgress, 0, Qt::AlignHCenter);
  statusTitleTextField = MakeLabel(loading, "statusTitleTextField", false);
  statusTitleTextField->setAlignment(Qt::AlignHCenter);
  QFont title = statusTitleTextField->font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * 1.3);
  statusTitleTextField->setFont(title);
  lv->addWidget(statusTitleTextField);
  statusMessageTextField = MakeLabel(loading, "statusMessageTextField", true);
  statusMessageTextField->setAlignment(Qt::AlignHCenter);
  lv->addWidget(statusMessageTextField);
  lv->addStretch(2);
  statusTitleTextField->setText(Localizer::text("IDS_STATUS_TITLE_CONNECTING"));
  statusMessageTextField->setText(Localizer::text("IDS_STATUS_TEXT_CONNECTING"));

  // Ready: the request banner and the remote-control strip on top, each as high as its
  // contents; below them a filler that the chat panel's view takes over when it is built.
  auto* ready = new QWidget(pages);
  ready->setObjectName(kPageReady);
  auto* rv = new QVBoxLayout(ready);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(0);

  reqRCView = new VN2ReqView(ready);
  reqRCView->setObjectName("reqRCView");
  auto* bv = new QVBoxLayout(reqRCView);
  bv->setContentsMargins(12, VN2ReqView::kPointerHeight + 8, 12, 8);
  reqRCMsgTextField = MakeLabel(reqRCView, "reqRCMsgTextField", true);
  bv->addWidget(reqRCMsgTextField);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  reqRCDenyButton = new QPushButton(reqRCView);
  reqRCDenyButton->setObjectName("reqRCDenyButton");
  reqRCAcceptButton = new QPushButton(reqRCView);
  reqRCAcceptButton->setObjectName("reqRCAcceptButton");
  reqRCAcceptButton->setDefault(true);
  buttons->addWidget(reqRCDenyButton);
  buttons->addWidget(reqRCAcceptButton);
  bv->addLayout(buttons);
  QObject::connect(reqRCAcceptButton, &QPushButton::clicked, this, [this] { grantAccess(); });
  QObject::connect(reqRCDenyButton, &QPushButton::clicked, this, [this] { denyAccess(); });
  reqRCView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  reqRCView->hide();
  rv->addWidget(reqRCView);

  statusRCView = new QWidget(ready);
  statusRCView->setObjectName("statusRCView");
  statusRCView->setAttribute(Qt::WA_StyledBackground, true);
  auto* sv = new QHBoxLayout(statusRCView);
  sv->setContentsMargins(12, 6, 12, 6);
  statusRCIconImageView = new QLabel(statusRCView);
  statusRCIconImageView->setObjectName("statusRCIconImageView");
  sv->addWidget(statusRCIconImageView);
  statusRCDescriptionTextField = MakeLabel(statusRCView, "statusRCDescriptionTextField", true);
  sv->addWidget(statusRCDescriptionTextField, 1);
  disconnectButton = new QPushButton(statusRCView);
  disconnectButton->setObjectName("disconnectButton");
  disconnectButton->setText(Localizer::text("IDS_DISCONNECT"));
  sv->addWidget(disconnectButton);
  QObject::connect(disconnectButton, &QPushButton::clicked, this, [this] { revokeRemoteAccess(); });
  statusRCView->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  statusRCView->hide();
  rv->addWidget(statusRCView);

  auto* line = new QFrame(ready);
  line->setObjectName("horLine");
  line->setFrameShape(QFrame::HLine);
  horLine = line;
  rv->addWidget(horLine);
  rv->addStretch(1);

  // Error: an icon, a title, a message and one action button.
  auto* error = new QWidget(pages);
  error->setObjectName(kPageError);
  auto* ev = new QVBoxLayout(error);
  ev->addStretch(1);
  auto* icon = new QLabel(error);
  icon->setObjectName("errorIconView");
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
  errorIconView = icon;
  ev->addWidget(icon, 0, Qt::AlignHCenter);
  errorTitleTextField = MakeLabel(error, "errorTitleTextField", true);
  errorTitleTextField->setAlignment(Qt::AlignHCenter);
  errorTitleTextField->setFont(title);
  ev->addWidget(errorTitleTextField);
  errorMessageTextField = MakeLabel(error, "errorMessageTextField", true);
  errorMessageTextField->setAlignment(Qt::AlignHCenter);
  ev->addWidget(errorMessageTextField);
  errorButton = new QPushButton(error);
  errorButton->setObjectName("errorButton");
  errorButton->hide();
  ev->addWidget(errorButton, 0, Qt::AlignHCenter);
  ev->addStretch(2);
  QObject::connect(errorButton, &QPushButton::clicked, this, [this] {
    switch (statusArea().errorAction) {
      case ErrorAction::RetryConnect: retryConnect(); break;
      case ErrorAction::OpenAccountAndQuit: openAccountAndQuit(); break;
      case ErrorAction::CheckForUpdates: checkForUpdates(); break;
      case ErrorAction::CopyToClipboard: copyErrorToClipboard(); break;
      case ErrorAction::None: break;
    }
  });

  pages->addWidget(loading);
  pages->addWidget(ready);
  pages->addWidget(error);
  // The spinner runs exactly while "Loading" is the page shown.
  QObject::connect(pages, &QStackedWidget::currentChanged, this, [this, pages](int) {
    QWidget* page = pages->currentWidget();
    if (!statusLoadingProgress) return;
    if (page && page->objectName() == kPageLoading) statusLoadingProgress->start();
    else statusLoadingProgress->stop();
  });
  pages->setCurrentWidget(loading);
  statusLoadingProgress->start();
}

namespace {
void SelectPage(QStackedWidget* pages, const char* name) {
  if (!pages) return;
  if (auto* page = pages->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly)) pages->setCurrentWidget(page);
}
bool PageIs(QStackedWidget* pages, const char* name) {
  return pages && pages->currentWidget() && pages->currentWidget()->objectName() == name;
}
template <typename W>
void SetShown(const QPointer<W>& w, bool shown) {
  if (w) w->setVisible(shown);
}
}  // namespace

void AppDelegate::setStatus(const std::string& status) {
  VN_CHECK_MAIN_THREAD();
  st().status = status;
  TLOG.Info("%s %s", "setStatus:", status.c_str());
  if (status == "logging" || status == "connecting") {
    if (statusTitleTextField) statusTitleTextField->setText(Localizer::text("IDS_STATUS_TITLE_CONNECTING"));
    if (statusMessageTextField) statusMessageTextField->setText(Localizer::text("IDS_STATUS_TEXT_CONNECTING"));
  }
  if (const char* page = PageForStatus(status)) SelectPage(tabView, page);
  // The "Ready" controls follow the page shown, not the value.
  const bool ready = PageIs(tabView, kPageReady);
  SetShown(splitModeButton, ready);
  SetShown(settingsButton, ready);
  SetShown(endSessionButton, ready);
  SetShown(switchChatButton, ready);
  SetShown(permissionsStackView, ready);
  reloadLayout();
}

void AppDelegate::setError(const std::string& code) {
  VN_CHECK_MAIN_THREAD();
  SelectPage(tabView, kPageError);
  const ErrorPage page = ErrorPageFor(code);
  if (page.backgroundUpdateCheck && updateCheckHook) updateCheckHook(false);
  statusArea().errorAction = page.action;
  if (errorButton) {
    errorButton->setText(page.buttonTitle);
    errorButton->setVisible(!page.buttonTitle.isEmpty());
  }
  SetShown(settingsButton, false);
  SetShown(endSessionButton, false);
  SetShown(switchChatButton, false);
  if (errorTitleTextField) errorTitleTextField->setText(page.title);
  if (errorMessageTextField) errorMessageTextField->setText(page.message);
  reloadLayout();
}

void AppDelegate::reloadData(int32_t flags) { statusArea().reload->reloadData(flags); }

bool AppDelegate::canWriteMessages() {
  if (st().clientId.empty()) return false;
  return IsActiveChat(Model::model()->chatForUser(st().clientId)->status());
}

bool AppDelegate::canSendMessages() {
  return canWriteMessages() && messageTextField && !messageTextField->toPlainText().trimmed().isEmpty();
}

void AppDelegate::reloadTimerFired(int32_t flags) {
  VN_CHECK_MAIN_THREAD();
  TLOG.Info("reload %d", flags);
  auto& s = st();
  auto chat = Model::model()->chatForUser(s.clientId);
  for (auto& user : Model::model()->users()) {
    user->update();
    for (auto& node : user->nodes()) node->update();
  }
  const std::string chatStatus = chat->status();
  // Demo mode shows the client's first display from the chat session (outside demo mode
  // monitors come from the hub's monitor events).
  if (s.demoMode && !s.currentUser.empty() && !s.currentNode.empty()) {
    auto node = Model::model()->addUserWithId(s.currentUser)->addNodeWithId(s.currentNode);
    int32_t id = -1, width = 0, height = 0;
    std::string name;
    if (kelmark::vn2::chat::Session::Instance().GetNodeDisplay(s.currentNode, id, name, width, height) && id != -1) {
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
    if (rcTimer) {
      rcTimer->stop();
      rcTimer->deleteLater();
      rcTimer = nullptr;
    }
  }
  if (elapsedTextField) elapsedTextField->hide();

  if (flags & 2) statusStep(chatStatus);

  // Header.
  auto info = Model::model()->userInfo();
  if (nameTextField) nameTextField->setText(info ? QString::fromStdString(info->company) : QString());
  if (descriptionTextField) {
    QString text = Localizer::text("IDS_OPERATOR_COMPANY_PREFIX");
    if (info) text += QString::fromStdString(info->name);
    descriptionTextField->setText(text);
  }
  if (avatarImageView) avatarImageView->setPixmap(QPixmap::fromImage(DisplayedUserAvatar(info.get())));

  // Chat list: the rows again, the reader's position remembered for after the layout.
  VNChatView* view = chatPanel ? chatPanel->chatView() : nullptr;
  VNChatView::ReadingPosition reading;
  if (view) {
    reading = view->readingPosition();
    view->reloadMessages(s.clientId.empty() ? std::vector<VNChatItemPtr>{} : chat->messages());
  }

  if (messageTextField) messageTextField->setEnabled(canWriteMessages());
  if (sendButton) sendButton->setEnabled(canSendMessages());
  if ((flags & 4) && switchChatButton && !switchChatButton->isChecked())
    switchChatButton->setIcon(QIcon(":/images/button_chat_unchecked_2.png"));
  if (flags & 5) {
    SetShown(reqRCView, false);
    SetShown(statusRCView, false);
    SetShown(horLine, true);
    long long count = 0;
    for (const auto& item : chat->messages())
      if (!std::dynamic_pointer_cast<VNChatItemDate>(item)) ++count;
    if (msgCountTextField) msgCountTextField->setText(MessageCountText(count));
  }
  // The step hid the banner and the strip; show them again for the current operators.
  reloadReqView();
  if (chatStackView && chatStackView->layout()) chatStackView->layout()->activate();
  if (view) view->restoreReadingPosition(reading);

  // The message field keeps its insertion point and takes the keyboard.
  if (messageTextField) {
    const QTextCursor cursor = messageTextField->textCursor();
    messageTextField->setFocus(Qt::OtherFocusReason);
    messageTextField->setTextCursor(cursor);
  }
  if (flags < 0 && window) QApplication::alert(window);
}

void AppDelegate::statusStep(const std::string& chatStatus) {
  auto& s = st();
  const std::string loginError = tarvik::Settings::Get(tarvik::Settings::kLoginError);
  TLOG.Info("status=%s, error=%s", chatStatus.c_str(), loginError.c_str());
  const StatusStep step = DecideStatusStep(chatStatus, loginError, s.quickMode);
  if (step.status) setStatus(*step.status);
  if (step.quickReady && s.quickConnectState != 4) {
    s.quickConnectState = 3;
    if (!s.clientId.empty()) {
      auto nodes = kelmark::vn2::chat::Session::Instance().GetOnlineNodes(s.clientId);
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

void AppDelegate::reloadReqView() {
  VN_CHECK_MAIN_THREAD();
  if (!accessTarget) accessTarget = std::make_shared<SessionAccess>();
  const bool active = !st().clientId.empty() && IsActiveChat(Model::model()->chatForUser(st().clientId)->status());
  NodeOperators ops;
  if (active) {
    ops.pending = accessTarget->operatorsInState(kRcPending);
    ops.allowed = accessTarget->operatorsInState(kRcAllowed);
    ops.connected = accessTarget->operatorsInState(kRcConnected);
  }
  const ReqViewState view = DecideReqView(active, ops);
  statusArea().shownOperators = view.shownOperators;
  if (view.banner) {
    if (reqRCMsgTextField) reqRCMsgTextField->setText(view.message);
    if (reqRCAcceptButton) SetTitleWithMnemonic(reqRCAcceptButton, view.allowTitle);
    if (reqRCDenyButton) SetTitleWithMnemonic(reqRCDenyButton, view.denyTitle);
  }
  SetShown(reqRCView, view.banner);
  SetShown(horLine, !view.banner || view.strip != StripStyle::Hidden);
  if (view.strip != StripStyle::Hidden) {
    const StripLook look = LookOf(view.strip);
    const QString description = Localizer::text(look.descriptionKey);
    if (statusRCView) statusRCView->setStyleSheet(QStringLiteral("#statusRCView { background: %1; }").arg(Hex(look.background)));
    if (statusRCIconImageView) {
      statusRCIconImageView->setPixmap(QPixmap(QStringLiteral(":/images/%1.png").arg(look.icon)));
      statusRCIconImageView->setProperty("iconName", look.icon);
    }
    if (statusRCDescriptionTextField) {
      statusRCDescriptionTextField->setText(description);
      statusRCDescriptionTextField->setToolTip(description);
    }
    if (disconnectButton) {
      disconnectButton->setStyleSheet(QStringLiteral("background: %1;").arg(Hex(look.background)));
      disconnectButton->setToolTip(Localizer::text(look.disconnectTooltipKey));
    }
  }
  SetShown(statusRCView, view.strip != StripStyle::Hidden);
  if (sessionMenuItem) sessionMenuItem->setVisible(view.strip != StripStyle::Hidden);
}

void AppDelegate::grantAccess() {
  if (!accessTarget) return;
  GrantShown(*accessTarget, statusArea().shownOperators);
}

void AppDelegate::denyAccess() {
  if (!accessTarget) return;
  DenyShown(*accessTarget, statusArea().shownOperators);
}

void AppDelegate::revokeRemoteAccess() {
  if (!accessTarget) accessTarget = std::make_shared<SessionAccess>();
  RevokeRemoteAccess(*accessTarget);
}

void AppDelegate::retryConnect() {
  const std::string url = st().lastUsedUrl;
  if (!url.empty()) {
    kelmark::vn2::hubmodule::Hub::instance().close();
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
  if (terminateHook) terminateHook();
  else QApplication::quit();
}

void AppDelegate::copyErrorToClipboard() {
  if (errorMessageTextField) QApplication::clipboard()->setText(errorMessageTextField->text());
}

void AppDelegate::checkForUpdates() {
  if (updateCheckHook)
    updateCheckHook(true);
  else
    openDownloadUrl();
}

void AppDelegate::openDownloadUrl() {
  const std::string& last = st().lastUsedUrl;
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
  openUrlAndQuit(QUrl(QStringLiteral("https://%1/builds/?token=%2").arg(QString::fromStdString(server), QString::fromLatin1(token))));
}
