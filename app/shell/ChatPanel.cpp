// The chat panel on the Ready page: timeline view, message field, send button.
#include "app/AppDelegate.h"

void AppDelegate::buildChatPanel(QWidget* readyPage) {}
