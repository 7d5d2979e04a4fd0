// The chat panel on the Ready page: the header with the operator's picture and names, the
// message counter, the timeline view, the message field and the send button.
#include <QPushButton>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/shell/ChatPanelController.h"
#include "app/shell/ToolbarController.h"
#include "app/views/QuickConnectViews.h"
#include "app/VNChatItems.h"
#include "platform/ui/UserDefaults.h"

void AppDelegate::buildChatPanel(QWidget* readyPage) {
  defaults();  // sets userDefaults when nobody has
  chatPanel_->build(readyPage, userDefaults);
}

void AppDelegate::switchChat() {
  defaults().setObject("ChatEnabled", toolbar_->chatOn() ? 1u : 0u);
  toolbar_->clearUnreadMarker();
  reloadLayout();
}

void AppDelegate::switchChatFromMenu() {
  toolbar_->clickChatSwitch();
}

void AppDelegate::showHelp() {
  openUrl(QUrl(QuickConnectHelpHost() + "/operator-application/"));
}
