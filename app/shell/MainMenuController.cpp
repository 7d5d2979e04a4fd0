// The main window's menu bar: building it and the operations the shell performs on it.
#include "app/shell/MainMenuController.h"

#include <QAction>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

#include "app/Localizer.h"
#include "app/shell/Selection.h"
#include "app/shell/ViewSettings.h"
#include "app/views/QuickConnectViews.h"
#include "platform/ui/ThreadCheck.h"
#include "rdc/frontend/RDCInputFilter.h"

namespace vn::app {

// Builds the window's menu bar and adjusts its entries afterwards, while the work behind them is
// done by the callbacks in actions_. Call build first: it creates the menus and fills the guarded
// pointers that the later operations test, so an operation that finds its entry missing passes
// over it. tune then supplies the texts build left empty and puts the view settings in place.
// After that, the session submenu, its visibility and the full-screen title change on the same
// entries.
MainMenuController::MainMenuController(MainMenuActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

void MainMenuController::build(QMainWindow* window) {
  VN_CHECK_MAIN_THREAD();
  // An entry with a key shows it; every menu is validated as it opens.
  auto entry = [this](QMenu* menu, const char* name, const QString& text, std::function<void()> MainMenuActions::*action,
                      const QKeySequence& key = {}) {
    QAction* a = menu->addAction(text);
    a->setObjectName(name);
    a->setShortcut(key);
    // The lambda keeps which member to call, not a copy of the function, so actions_ is read at
    // each click and an empty operation does nothing. With this as the context, the connection
    // ends with the controller even if the menu lives on.
    connect(a, &QAction::triggered, this, [this, action] {
      if (actions_.*action) (actions_.*action)();
    });
    return a;
  };
  auto windowEntry = [this](QMenu* menu, WindowEntry which) -> QAction* {
    if (!actions_.makeWindowEntry) return nullptr;
    QAction* a = actions_.makeWindowEntry(which, menu);
    menu->addAction(a);
    return a;
  };
  auto* fileMenu = window->menuBar()->addMenu(QStringLiteral("&File"));
  fileMenu->setObjectName("fileMenu");
  endSessionMenuItem_ = entry(fileMenu, "endSessionMenuItem", Localizer::text("IDS_MENU_END_SESSION"), &MainMenuActions::endSession);
  // Keys over the picture go to the customer, these shortcuts too; the one combination the
  // picture never takes gives the keyboard back to this window.
  takeKeysBackMenuItem_ = fileMenu->addAction(Localizer::text("IDS_MENU_TAKE_KEYS_BACK"));
  takeKeysBackMenuItem_->setObjectName("takeKeysBackMenuItem");
  takeKeysBackMenuItem_->setShortcut(QKeySequence(RDCInputFilter::kTakeKeysBack));
  takeKeysBackMenuItem_->setToolTip(Localizer::text("IDS_REMOTE_KEYS_NOTE"));
  connect(takeKeysBackMenuItem_, &QAction::triggered, window, [window] { window->activateWindow(); });
  fileMenu->addSeparator();
  quitMenuItem_ = windowEntry(fileMenu, WindowEntry::Quit);
  viewMenu_ = window->menuBar()->addMenu(QStringLiteral("&View"));
  viewMenu_->setObjectName("viewMenu");
  if (actions_.installValidation) actions_.installValidation(viewMenu_);
  // The arrangement, scaling and chat entries go above it (tune).
  fullscreenMenuItem_ = windowEntry(viewMenu_, WindowEntry::FullScreen);
  // addMenu does not take ownership, so the window is made the parent. sessionMenuItem_ is this
  // first menu's own action and belongs to it: the menu must stay alive even after setSessionMenu
  // has hung another submenu on that action.
  sessionMenu_ = new QMenu(MenuText(Localizer::localizedStringForKey("IDS_MENU_SESSION")), window);
  sessionMenu_->setObjectName("sessionMenu");
  sessionMenuItem_ = window->menuBar()->addMenu(sessionMenu_);
  sessionMenuItem_->setObjectName("sessionMenuItem");
  auto* helpMenu = window->menuBar()->addMenu(QStringLiteral("&Help"));
  helpMenu->setObjectName("helpMenu");
  // The User Guide: the operator application's help page.
  userGuideMenuItem_ = helpMenu->addAction(QString());
  userGuideMenuItem_->setObjectName("userGuideMenuItem");
  userGuideMenuItem_->setShortcut(QKeySequence(Qt::Key_F1));
  connect(userGuideMenuItem_, &QAction::triggered, this, [this] {
    if (actions_.openUrl) actions_.openUrl(QUrl(QuickConnectHelpHost() + "/operator-application/"));
  });
  checkUpdatesMenuItem_ = entry(helpMenu, "checkUpdatesMenuItem", QString(), &MainMenuActions::checkForUpdates);
  // The entry has no text yet; tune names it and then shows it.
  checkUpdatesMenuItem_->setVisible(false);
  helpMenu->addSeparator();
  aboutMenuItem_ = windowEntry(helpMenu, WindowEntry::About);
}

// Each call adds a new set of view entries and removes none, so a second call with the same list
// would show them twice.
void MainMenuController::tune(const std::vector<MenuEntry>& viewEntries) {
  if (checkUpdatesMenuItem_) {
    checkUpdatesMenuItem_->setText(MenuText(Localizer::localizedStringForKey("IDS_MENU_CHECK_UPDATES")));
    checkUpdatesMenuItem_->setVisible(true);
  }
  if (viewMenu_) {
    // The anchor is taken once, before anything is inserted, so the entries keep their order: A,
    // separator, B above Full Screen give A, separator, B, Full Screen. In an empty menu the
    // anchor is null and insertAction appends.
    QAction* before = viewMenu_->actions().isEmpty() ? nullptr : viewMenu_->actions().first();
    for (const auto& e : viewEntries) {
      QAction* a;
      if (e.separator) {
        a = new QAction(viewMenu_);
        a->setSeparator(true);
      } else if (actions_.makeViewEntry) {
        a = actions_.makeViewEntry(e, viewMenu_);
      } else {
        continue;
      }
      viewMenu_->insertAction(before, a);
    }
  }
  const QString session = MenuText(Localizer::localizedStringForKey("IDS_MENU_SESSION"));
  if (sessionMenuItem_) sessionMenuItem_->setText(session);
  if (sessionMenu_) sessionMenu_->setTitle(session);
  if (userGuideMenuItem_) userGuideMenuItem_->setText(MenuText(Localizer::localizedStringForKey("IDS_MENU_HELP_GUIDE")));
}

// Only the submenu is exchanged; the entry in the bar stays the same object and keeps its place.
// The former menu is not deleted here.
void MainMenuController::setSessionMenu(QMenu* menu) {
  sessionMenu_ = menu;
  if (sessionMenuItem_) sessionMenuItem_->setMenu(menu);
}

void MainMenuController::showSessionMenu(bool shown) {
  if (sessionMenuItem_) sessionMenuItem_->setVisible(shown);
}

void MainMenuController::showFullScreen(bool on) {
  if (fullscreenMenuItem_)
    fullscreenMenuItem_->setText(Localizer::text(on ? "IDS_MENU_FULLSCREEN_EXIT" : "IDS_MENU_FULLSCREEN_ENTER"));
}

}  // namespace vn::app
