// The chat panel on the Ready page: the header with the operator's picture and names, the
// message counter, the timeline view, the message field and the send button.
#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/shell/ChatPanelController.h"
#include "platform/ui/UserDefaults.h"

void AppDelegate::buildChatPanel(QWidget* readyPage) {
  defaults();  // sets userDefaults when nobody has
  chatPanel_->build(readyPage, userDefaults);
}
