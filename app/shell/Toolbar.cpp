// The main window's toolbar: buttons, selector slot, per-monitor switches, collapse rules.
#include "app/AppDelegate.h"

void AppDelegate::buildToolbarItems(QToolBar* bar) {}
void AppDelegate::adjustToolbar() {}
