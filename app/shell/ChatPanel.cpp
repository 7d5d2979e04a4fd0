// The chat panel on the Ready page: timeline view, message field, send button.
#include <QDesktopServices>
#include <QPushButton>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/views/QuickConnectViews.h"
#include "app/views/VNChatItems.h"
#include "app/views/VNChatViewPanel.h"
#include "chat/Session.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/UserDefaults.h"

void AppDelegate::buildChatPanel(QWidget* readyPage) {
  VNChatViewPanel::Actions actions;
  actions.send = [](const std::string& piece) { return kelmark::vn2::chat::Session::Instance().SendMessage(piece); };
  auto* panel = new VNChatViewPanel(readyPage, actions);
  chatPanel = panel;
  chatView = panel->chatView();
  sendView = panel->sendView();
  messageTextField = panel->messageTextField();
  sendButton = panel->sendButton();
  VNChatView* view = panel->chatView();
  view->setPasteboard(platform::pasteboard::SystemPasteboard());
  view->setUserDefaults(platform::ui::UserDefaults::Shared());
  view->setDeleteMessages(
      [](const std::vector<std::string>& ids) { kelmark::vn2::chat::Session::Instance().DeleteMessages(ids); });
}

void AppDelegate::switchChat() {
  const bool on = switchChatButton && switchChatButton->isChecked();
  platform::ui::UserDefaults::Shared()->setObject("ChatEnabled", on ? 1u : 0u);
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
  QDesktopServices::openUrl(QUrl(QuickConnectHelpHost() + "/operator-application/"));
}
