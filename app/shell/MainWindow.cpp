// The main window and its workspace: layout, embedded remote screens, placeholders, menus.
#include "app/AppDelegate.h"

void AppDelegate::buildMainWindow() {}
void AppDelegate::reloadLayout() {}
