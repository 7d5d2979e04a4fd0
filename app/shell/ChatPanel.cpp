// The chat panel on the Ready page: timeline view, message field, send button.
#include "app/AppDelegate.h"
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
