#pragma once
// The main window's menu bar: File (End Session, Quit), View (the view settings above Full
// Screen), Session (its submenu rebuilt by every layout pass), Help (User Guide, Check for
// Updates, About). The controller makes the entries, keeps them to itself and offers what
// the shell does with them.
//
// Threads: the main thread only. Ownership: the shell owns the controller; the entries are
// owned by the window given to build (their pointers read as null once it is gone).
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <vector>

class QMainWindow;

namespace vn::app {

struct MenuEntry;

// The entries the window's behaviour makes and handles (WindowBehaviourPresenter).
enum class WindowEntry { Quit, FullScreen, About };

// What the entries do: the shell's operations.
struct MainMenuActions {
  std::function<void()> endSession;
  // Opens a link in the user's browser (the User Guide entry's help page).
  std::function<void(const QUrl&)> openUrl;
  std::function<void()> checkForUpdates;
  // Makes Quit, Full Screen or About (not yet in a menu), bound to its own operation.
  std::function<QAction*(WindowEntry entry, QObject* parent)> makeWindowEntry;
  // Validates the menu each time it opens.
  std::function<void(QMenu*)> installValidation;
  // Makes a view-setting entry (not yet in a menu) that runs its own command.
  std::function<QAction*(const MenuEntry& entry, QObject* parent)> makeViewEntry;
};

class MainMenuController final : public QObject {
 public:
  explicit MainMenuController(MainMenuActions actions, QObject* parent = nullptr);

  // Adds the menus to the window's menu bar.
  void build(QMainWindow* window);
  // The entries' texts in the current language, the update check shown, and the view
  // settings' entries put above Full Screen.
  void tune(const std::vector<MenuEntry>& viewEntries);
  // The Session entry's submenu (the layout pass makes a new one each time).
  void setSessionMenu(QMenu* menu);
  // The Session entry shows while operators are allowed or connected.
  void showSessionMenu(bool shown);
  // Full Screen's title: the entry leaves full screen while the window is in it.
  void showFullScreen(bool on);
  // Takes an entry made elsewhere (a test's) as Full Screen.
  void useFullscreenItem(QAction* item) { fullscreenMenuItem_ = item; }

  // The menus and entries, for the shell's validation and for tests that look at them.
  QMenu* viewMenu() const { return viewMenu_; }
  QMenu* sessionMenu() const { return sessionMenu_; }
  QAction* sessionMenuItem() const { return sessionMenuItem_; }
  QAction* checkUpdatesMenuItem() const { return checkUpdatesMenuItem_; }
  QAction* userGuideMenuItem() const { return userGuideMenuItem_; }
  QAction* fullscreenMenuItem() const { return fullscreenMenuItem_; }
  QAction* endSessionMenuItem() const { return endSessionMenuItem_; }
  QAction* quitMenuItem() const { return quitMenuItem_; }
  // "Release Keyboard from the Picture", with the key combination the picture never takes.
  QAction* takeKeysBackMenuItem() const { return takeKeysBackMenuItem_; }
  QAction* aboutMenuItem() const { return aboutMenuItem_; }

 private:
  MainMenuActions actions_;
  QPointer<QMenu> viewMenu_;
  QPointer<QMenu> sessionMenu_;  // submenu of sessionMenuItem_, rebuilt by every layout pass
  QPointer<QAction> sessionMenuItem_;
  QPointer<QAction> checkUpdatesMenuItem_;
  QPointer<QAction> userGuideMenuItem_;
  QPointer<QAction> takeKeysBackMenuItem_;
  QPointer<QAction> fullscreenMenuItem_;
  QPointer<QAction> endSessionMenuItem_;
  QPointer<QAction> quitMenuItem_;
  QPointer<QAction> aboutMenuItem_;
};

}  // namespace vn::app
