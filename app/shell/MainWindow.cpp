// The main window: its set-up, selection and layout pass are the workspace presenter's
// (WorkspacePresenter.h), reached here under the shell's names; the main menu's own entries.
#include <QMainWindow>
#include <QMessageBox>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/WorkspacePresenter.h"
#include "platform/bundle/Bundle.h"
#include "platform/ui/UserDefaults.h"

platform::ui::UserDefaults& AppDelegate::defaults() {
  // None handed in: the user's defaults file, through an object of this shell's own.
  if (!userDefaults) userDefaults = platform::ui::UserDefaults::Create(platform::ui::UserDefaults::DefaultPath());
  return *userDefaults;
}

// ---- Building the window -------------------------------------------------------------

void AppDelegate::buildMainWindow() { installWindowBehaviour(workspacePresenter_->buildMainWindow()); }

void AppDelegate::adjustToolbar() { workspacePresenter_->adjustToolbar(); }

// ---- Set-up ----------------------------------------------------------------------------

void AppDelegate::tuneControls() { workspacePresenter_->tuneControls(); }

void AppDelegate::tuneMainMenu() { workspacePresenter_->tuneMainMenu(); }

void AppDelegate::quit() { windowShouldClose(); }

void AppDelegate::toggleFullScreen() {
  if (QMainWindow* window = workspace_->window()) window->setWindowState(window->windowState() ^ Qt::WindowFullScreen);
}

void AppDelegate::showAbout() {
  const auto& bundle = platform::bundle::Get();
  QMessageBox::about(workspace_->window(), Localizer::text("IDS_MENU_ABOUT"),
                     QStringLiteral("<b>%1</b><p>%2 %3</p>")
                         .arg(QString::fromStdString(bundle.bundleName).toHtmlEscaped(),
                              Localizer::text("IDS_ABOUT_VERSION"),
                              QString::fromStdString(platform::bundle::VersionText()).toHtmlEscaped()));
}

void AppDelegate::saveWindowFrame() { workspacePresenter_->saveWindowFrame(); }

// ---- Selection and layout -------------------------------------------------------------------

void AppDelegate::switchMonitor(const std::string& userId, const std::string& nodeId, int64_t monitorId) {
  workspacePresenter_->switchMonitor(userId, nodeId, monitorId);
}

void AppDelegate::reloadMonitorsMenu() { workspacePresenter_->reloadMonitorsMenu(); }

void AppDelegate::reloadLayout() { workspacePresenter_->reloadLayout(); }
