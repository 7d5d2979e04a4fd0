// The chat panel on the Ready page: building it and the operations the shell performs on it.
#include "app/shell/ChatPanelController.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTextCursor>

#include "app/Localizer.h"
#include "app/SessionPanel.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "app/shell/Selection.h"
#include "app/views/VNChatViewPanel.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {

namespace {

// Builds the header and counter rows around a VNChatViewPanel and then serves as the shell's one
// handle on the resulting widgets. build must come first: it passes the shell's actions to the
// panel and its chat view, and fills the pointers that the later calls work through. Those
// pointers do not own anything; the page does, so they turn null when it is destroyed, and the
// guarded operations then do nothing. Typing and sending run from the panel straight to the
// shell's actions, while operator, count and state changes come in through the methods here.
QLabel* HeaderLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  return label;
}

// A row of the header area: as high as its contents, children laid out left to right.
QHBoxLayout* HeaderRow(QWidget* parent, const char* name, QWidget** row) {
  *row = new QWidget(parent);
  (*row)->setObjectName(name);
  (*row)->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // Constructing the layout with the row installs it there, so the row owns it and callers only
  // add children.
  auto* layout = new QHBoxLayout(*row);
  layout->setContentsMargins(12, 6, 12, 6);
  return layout;
}

// The operator's company logo, else the avatar, else the coloured face of the user id (no
// information at all: user id 0, the first colour).
QImage DisplayedUserAvatar(const VNChatUserInfo* info) {
  // A null image counts as absent, so a user with a company logo and an avatar shows the logo, and
  // one with neither falls through to the coloured face.
  if (info && !info->logo.isNull()) return info->logo;
  if (info && !info->avatar.isNull()) return info->avatar;
  return VNImageNamed("faceChat" + VNChatUserInfo::colorForUserId(info ? info->userId : std::string("0")));
}

}  // namespace

ChatPanelController::ChatPanelController(ChatPanelActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

// Meant to run once per page: another call would add a second set of widgets and move the pointers
// to it, leaving the first set on the page.
void ChatPanelController::build(QWidget* readyPage, std::shared_ptr<platform::ui::UserDefaults> defaults) {
  VN_CHECK_MAIN_THREAD();
  VNChatViewPanel::Actions panelActions;
  panelActions.send = actions_.send;
  // The send button follows the chat's state too, not only the field's text.
  panelActions.canSendMessages = actions_.canSendMessages;
  panelActions.updateChatLayout = actions_.updateChatLayout;
  // The panel gets copies of the callbacks, so they must be complete in actions_ by now.
  auto* panel = new VNChatViewPanel(readyPage, panelActions);
  panel_ = panel;
  chatStackView_ = readyPage;
  sendView_ = panel->sendView();
  messageTextField_ = panel->messageTextField();
  sendButton_ = panel->sendButton();
  VNChatView* view = panel->chatView();
  view->setPasteboard(platform::pasteboard::SystemPasteboard());
  view->setUserDefaults(std::move(defaults));
  // Deleting is wired to the chat view itself; the panel's own actions cover only sending, the
  // send check and the layout pass.
  view->setDeleteMessages(actions_.deleteMessages);

  // The header (picture, company, description, elapsed time) and the counter row go on top
  // of the page, above the request banner.
  QWidget* header = nullptr;
  QHBoxLayout* row = HeaderRow(readyPage, "headerView", &header);
  avatarImageView_ = HeaderLabel(header, "avatarImageView");
  // With the row's margins of 6 above and below, the 40 pixel picture makes the header at least 52
  // pixels high. Scaled contents stretch any picture to the square, whatever its proportions.
  avatarImageView_->setFixedSize(40, 40);
  avatarImageView_->setScaledContents(true);
  row->addWidget(avatarImageView_);
  auto* names = new QVBoxLayout();
  nameTextField_ = HeaderLabel(header, "nameTextField");
  descriptionTextField_ = HeaderLabel(header, "descriptionTextField");
  names->addWidget(nameTextField_);
  names->addWidget(descriptionTextField_);
  // The stretch of 1 gives the names all spare width, which keeps the elapsed time at the right
  // edge.
  row->addLayout(names, 1);
  elapsedTextField_ = HeaderLabel(header, "elapsedTextField");
  elapsedTextField_->hide();
  row->addWidget(elapsedTextField_);
  headerView_ = header;

  QWidget* counter = nullptr;
  QHBoxLayout* counterRow = HeaderRow(readyPage, "msgCountView", &counter);
  msgCountHeaderTextField_ = HeaderLabel(counter, "msgCountHeaderTextField");
  msgCountHeaderTextField_->setText(Localizer::text("IDS_CHAT_TITLE"));
  msgCountTextField_ = HeaderLabel(counter, "msgCountTextField");
  counterRow->addWidget(msgCountHeaderTextField_);
  counterRow->addStretch(1);
  counterRow->addWidget(msgCountTextField_);
  msgCountView_ = counter;

  // Inserting at 0 and then 1 puts the header first and the counter second, and whatever stood at
  // 0 moves to 2. On a page without a box layout the rows remain its children but no layout places
  // them.
  if (auto* layout = qobject_cast<QBoxLayout*>(readyPage->layout())) {
    layout->insertWidget(0, header);
    layout->insertWidget(1, counter);
  }
}

// Can be repeated: the texts are fetched from the Localizer each time. It shows the counter row
// again but leaves the header's visibility alone, so a header hidden by hideHeader stays hidden.
void ChatPanelController::retitle() {
  SetTextColor(nameTextField_, 0x2E2F30);
  SetTextColor(descriptionTextField_, 0x606367);
  if (msgCountView_) {
    msgCountView_->show();
    SetBackground(msgCountView_, 0xFFFFFF);
  }
  if (msgCountHeaderTextField_) msgCountHeaderTextField_->setText(Localizer::text("IDS_CHAT_TITLE"));
  SetBackground(headerView_, 0xFFFFFF);
  SetBackground(sendView_, 0xF8F9FA);
  if (messageTextField_) messageTextField_->setPlaceholderText(Localizer::text("IDS_MSG_PLACEHOLDER"));
}

void ChatPanelController::hideHeader() {
  if (headerView_) headerView_->hide();
}

void ChatPanelController::updateLayout() {
  if (panel_) panel_->updateChatLayout();
}

void ChatPanelController::showElapsed(const QString& text) {
  if (!elapsedTextField_) return;
  elapsedTextField_->setText(text);
  elapsedTextField_->adjustSize();
}

void ChatPanelController::hideElapsed() {
  if (elapsedTextField_) elapsedTextField_->hide();
}

// With null the company is cleared, the description keeps just its localized prefix, and the
// picture becomes the face for user id 0, so nothing of the previous operator remains.
void ChatPanelController::showOperator(const VNChatUserInfo* info) {
  if (nameTextField_) nameTextField_->setText(info ? QString::fromStdString(info->company) : QString());
  if (descriptionTextField_) {
    QString text = Localizer::text("IDS_OPERATOR_COMPANY_PREFIX");
    if (info) text += QString::fromStdString(info->name);
    descriptionTextField_->setText(text);
  }
  if (avatarImageView_) avatarImageView_->setPixmap(QPixmap::fromImage(DisplayedUserAvatar(info)));
}

void ChatPanelController::showMessageCount(long long count) {
  if (msgCountTextField_) msgCountTextField_->setText(MessageCountText(count));
}

bool ChatPanelController::hasMessageText() const {
  // Trimming drops line breaks as well as spaces, so a field holding only "  \n" counts as empty.
  return messageTextField_ && !messageTextField_->toPlainText().trimmed().isEmpty();
}

// The two flags are independent: a ready chat with an empty field can be (true, false, false),
// where typing is possible but sending is not.
void ChatPanelController::setWritable(bool canWrite, bool canSend, bool reconnecting) {
  if (messageTextField_) messageTextField_->setEnabled(canWrite);
  if (sendButton_) sendButton_->setEnabled(canSend);
  if (panel_) panel_->showReconnecting(reconnecting);
}

void ChatPanelController::activateLayout() {
  // activate applies pending layout changes now instead of at the next layout event, so sizes read
  // afterwards are current.
  if (chatStackView_ && chatStackView_->layout()) chatStackView_->layout()->activate();
}

void ChatPanelController::focusMessageField() {
  if (!messageTextField_) return;
  // textCursor returns a copy, so position and selection survive whatever taking the focus does to
  // the field's own cursor.
  const QTextCursor cursor = messageTextField_->textCursor();
  messageTextField_->setFocus(Qt::OtherFocusReason);
  messageTextField_->setTextCursor(cursor);
}

// Follows panel_, so after usePanel it answers for that panel, while the field and button pointers
// still refer to what build made.
VNChatView* ChatPanelController::chatView() const { return panel_ ? panel_->chatView() : nullptr; }

}  // namespace vn::app
