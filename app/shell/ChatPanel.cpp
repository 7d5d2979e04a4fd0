// The chat panel on the Ready page: the header with the operator's picture and names, the
// message counter, the timeline view, the message field and the send button.
#include <QPushButton>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/shell/ChatPanelController.h"
#include "app/views/QuickConnectViews.h"
#include "app/VNChatItems.h"
#include "platform/ui/UserDefaults.h"

void AppDelegate::buildChatPanel(QWidget* readyPage) {
  defaults();  // sets userDefaults when nobody has
  chatPanel_->build(readyPage, userDefaults);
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
