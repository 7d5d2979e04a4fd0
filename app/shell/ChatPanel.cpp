// The chat panel on the Ready page: the header with the operator's picture and names, the
// message counter, the timeline view, the message field and the send button.
#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/views/QuickConnectViews.h"
#include "app/VNChatItems.h"
#include "app/views/VNChatViewPanel.h"
#include "chat/Session.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/UserDefaults.h"

namespace {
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
  auto* layout = new QHBoxLayout(*row);
  layout->setContentsMargins(12, 6, 12, 6);
  return layout;
}
}  // namespace

void AppDelegate::buildChatPanel(QWidget* readyPage) {
  VNChatViewPanel::Actions actions;
  actions.send = [](const std::string& piece) { return kelmark::vn2::chat::Session::Instance().SendMessage(piece); };
  // The send button follows the chat's state too, not only the field's text.
  actions.canSendMessages = [this] { return canSendMessages(); };
  actions.updateChatLayout = [this] { updateChatLayout(); };
  auto* panel = new VNChatViewPanel(readyPage, actions);
  chatPanel = panel;
  chatStackView = readyPage;
  chatView = panel->chatView();
  sendView = panel->sendView();
  messageTextField = panel->messageTextField();
  sendButton = panel->sendButton();
  VNChatView* view = panel->chatView();
  view->setPasteboard(platform::pasteboard::SystemPasteboard());
  defaults();  // sets userDefaults when nobody has
  view->setUserDefaults(userDefaults);
  view->setDeleteMessages(
      [](const std::vector<std::string>& ids) { kelmark::vn2::chat::Session::Instance().DeleteMessages(ids); });

  // The header (picture, company, description, elapsed time) and the counter row go on top
  // of the page, above the request banner.
  QWidget* header = nullptr;
  QHBoxLayout* row = HeaderRow(readyPage, "headerView", &header);
  avatarImageView = HeaderLabel(header, "avatarImageView");
  avatarImageView->setFixedSize(40, 40);
  avatarImageView->setScaledContents(true);
  row->addWidget(avatarImageView);
  auto* names = new QVBoxLayout();
  nameTextField = HeaderLabel(header, "nameTextField");
  descriptionTextField = HeaderLabel(header, "descriptionTextField");
  names->addWidget(nameTextField);
  names->addWidget(descriptionTextField);
  row->addLayout(names, 1);
  elapsedTextField = HeaderLabel(header, "elapsedTextField");
  elapsedTextField->hide();
  row->addWidget(elapsedTextField);
  headerView = header;

  QWidget* counter = nullptr;
  QHBoxLayout* counterRow = HeaderRow(readyPage, "msgCountView", &counter);
  msgCountHeaderTextField = HeaderLabel(counter, "msgCountHeaderTextField");
  msgCountHeaderTextField->setText(Localizer::text("IDS_CHAT_TITLE"));
  msgCountTextField = HeaderLabel(counter, "msgCountTextField");
  counterRow->addWidget(msgCountHeaderTextField);
  counterRow->addStretch(1);
  counterRow->addWidget(msgCountTextField);
  msgCountView = counter;

  if (auto* layout = qobject_cast<QBoxLayout*>(readyPage->layout())) {
    layout->insertWidget(0, header);
    layout->insertWidget(1, counter);
  }
}

void AppDelegate::switchChat() {
  const bool on = switchChatButton && switchChatButton->isChecked();
  defaults().setObject("ChatEnabled", on ? 1u : 0u);
  if (switchChatButton) {
    // The plain image also removes the unread marker.
    switchChatButton->setProperty("imageName", "button_chat_unchecked");
    switchChatButton->setIcon(QIcon(QPixmap::fromImage(VNImageNamed("button_chat_unchecked"))));
  }
  reloadLayout();
}

void AppDelegate::switchChatFromMenu() {
  if (switchChatButton) switchChatButton->click();
}

void AppDelegate::showHelp() {
  openUrl(QUrl(QuickConnectHelpHost() + "/operator-application/"));
}
