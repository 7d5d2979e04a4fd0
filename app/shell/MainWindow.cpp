// The main window: its set-up, selection and layout pass are the workspace presenter's
// (WorkspacePresenter.h), reached here under the shell's names; the window's callbacks and
// the entries Quit, Full Screen and About are the window-behaviour presenter's.
#include <QMainWindow>

#include "app/AppDelegate.h"
#include "app/shell/WindowBehaviourPresenter.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "platform/ui/UserDefaults.h"

platform::ui::UserDefaults& AppDelegate::defaults() {
  // None handed in: the user's defaults file, through an object of this shell's own.
  if (!userDefaults) userDefaults = platform::ui::UserDefaults::Create(platform::ui::UserDefaults::DefaultPath());
  return *userDefaults;
}

// ---- Building the window -------------------------------------------------------------

// The window, its menus, pages and toolbar; then its callbacks (full screen, resize, visible
// again, close).
void AppDelegate::buildMainWindow() { windowBehaviour_->install(workspacePresenter_->buildMainWindow()); }

void AppDelegate::adjustToolbar() { workspacePresenter_->adjustToolbar(); }

// ---- Set-up ----------------------------------------------------------------------------

void AppDelegate::tuneControls() { workspacePresenter_->tuneControls(); }

void AppDelegate::tuneMainMenu() { workspacePresenter_->tuneMainMenu(); }

void AppDelegate::saveWindowFrame() { workspacePresenter_->saveWindowFrame(); }

// ---- Selection and layout -------------------------------------------------------------------

void AppDelegate::switchMonitor(const std::string& userId, const std::string& nodeId, int64_t monitorId) {
  workspacePresenter_->switchMonitor(userId, nodeId, monitorId);
}

void AppDelegate::reloadMonitorsMenu() { workspacePresenter_->reloadMonitorsMenu(); }

void AppDelegate::reloadLayout() { workspacePresenter_->reloadLayout(); }
