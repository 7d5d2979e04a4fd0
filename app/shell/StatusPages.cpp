// Status pages of the main window: Loading, Ready and Error, with the request banner and the remote-control strip.
#include "app/AppDelegate.h"

void AppDelegate::buildStatusPages(QStackedWidget* pages) {}
