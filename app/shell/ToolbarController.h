#pragma once
// The main window's toolbar: its buttons (arrange mode, administrator rights, End Session,
// settings, the chat switch), the selector slot, the per-monitor switches, the settings
// menu and the progress bar that stands in for the dock tile's. The controller makes these
// widgets, keeps them to itself and offers what the shell does with them; the width checks
// that fit the toolbar to the window are its adjust pass.
//
// Threads: the main thread only. Ownership: the shell owns the controller; the toolbar and
// its items are owned by the window (or the bar) given to build, the progress bar by the
// layout that takes it, the settings menu by the window given with it (their pointers read
// as null once they are gone).
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QToolBar>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ShellModes.h"
#include "app/shell/ViewSettings.h"
#include "app/views/Controls.h"

class QMainWindow;
class Model;
namespace platform::ui {
class UserDefaults;
}
class Monitor;
class Node;
struct AppDelegateState;

namespace vn::app {

struct ShellServices;

class VNCustomMenuButtonView;
class VNCustomMenuButtonViewController;

enum class ToolbarItems;

// The progress bar's next value: a tenth of the range added, restarting from the minimum
// once the step would pass the maximum (0..100 runs 10, 20, ..., 100, 10, ...).
double NextProgressValue(double value, double minimum, double maximum);

// What the toolbar's controls do: the shell's operations.
struct ToolbarActions {
  std::function<void()> endSession;
  // The shell's user defaults (the chat switch's state is kept there) and its layout pass.
  std::function<platform::ui::UserDefaults&()> defaults;
  std::function<void()> reloadLayout;
  // The rights button's request, for the selected computer.
  std::function<void()> requestAdminRights;
  // A monitor switch or monitors-menu entry: selects that monitor and lays out again.
  std::function<void(const std::string& userId, const std::string& nodeId, int64_t monitorId)> selectMonitor;
  // Makes an arrange-menu entry of the command under parent that runs the command itself.
  std::function<QAction*(ViewCommand command, QObject* parent)> makeArrangeEntry;
  // Validates the menu each time it opens.
  std::function<void(QMenu*)> installValidation;
};

class ToolbarController final : public QObject {
 public:
  // model and services: the shell's (they outlive the controller); the adjust pass reads the
  // selected computer and its administrator-rights state through them.
  ToolbarController(ToolbarActions actions, Model& model, ShellServices& services, QObject* parent = nullptr);
  // Deletes a selector placed without a window (no Qt parent takes it along) and its menu.
  ~ToolbarController() override;

  // ---- Building ----
  // Adds the toolbar to the window (no items yet: buildItems makes them).
  QToolBar* attach(QMainWindow* window);
  // Makes the items in bar (the title item, the selector slot, the monitor switches, the
  // buttons) and records their identifiers; window gives the title item its text.
  void buildItems(QToolBar* bar, QMainWindow* window);
  // The hidden progress bar, without a parent: the caller places it.
  QProgressBar* makeProgressIndicator();
  // A progress bar in the window's status bar when none was made; the status bar hidden.
  void ensureProgressIndicator(QMainWindow* window);

  // ---- Set-up and layout passes ----
  // Shows the toolbar, records its items (without the title item, which only the wizard's
  // screens show) and sets the chat switch.
  void tune(bool chatOn);
  // The recorded items, or the title item alone (Unchanged leaves the toolbar as it is).
  void showItems(ToolbarItems items);
  // Fits the items to the window's width for the selected computer (the width checks
  // collapse the switches, move the rights title into a tooltip and fold the selector).
  void adjust(const AppDelegateState& state, QMainWindow* window);

  // ---- The selector slot ----
  // The previous selector leaves the slot at once and goes later.
  void dropSelector();
  // Puts the selector into the slot (or, without one, keeps it hidden under window).
  void placeSelector(VNCustomMenuButtonView* selector, QWidget* window);

  // ---- Buttons and menus ----
  // The page "Ready" shows the arrange, settings, End Session and chat buttons; the
  // error page hides all but the arrange button.
  void showReadyControls(bool ready);
  void hideSessionControls();
  // The settings button's menu (the old one goes once control is back in the event loop).
  void setSettingsMenu(QMenu* menu);
  // Keeps the button (or the selector) that opened menu pressed while it is open.
  void menuShown(QMenu* menu, bool shown);
  // What a click on a button with a menu (the arrange button, the settings button, the
  // folded monitor switches) does: pops its menu up below it, right-aligned, the button
  // checked while the menu is open. A button without a menu does nothing.
  void showPopupMenu(QAbstractButton* button);
  // The chat switch.
  bool chatOn() const;
  // A click on the chat switch (the View menu's chat entry does this).
  void clickChatSwitch();
  // What the chat switch does: stores its state ("ChatEnabled" 1 or 0), drops its unread
  // marker and has the window laid out again.
  void switchChat();
  // A new message while the chat is off marks the switch; switching drops the marker.
  void markUnread();
  void clearUnreadMarker();
  // The progress bar (and the status bar that carries only it), shown or hidden, and its
  // next step.
  void showProgress(bool on);
  void stepProgress();

  // Take a button made elsewhere (a test's) in place of the settings button or the chat switch.
  void useSettingsButton(QPushButton* button) { settingsButton_ = button; }
  void useChatSwitch(QPushButton* button) { switchChatButton_ = button; }

  // ---- The widgets, for tests that look at them ----
  QToolBar* toolbar() const { return toolbar_; }
  QWidget* switchNodePlaceholderView() const { return switchNodePlaceholderView_; }
  QWidget* monitorSwitchesStackView() const { return monitorSwitchesStackView_; }
  QPushButton* splitModeButton() const { return splitModeButton_; }
  QPushButton* endSessionButton() const { return endSessionButton_; }
  QPushButton* settingsButton() const { return settingsButton_; }
  QPushButton* switchChatButton() const { return switchChatButton_; }
  VNButton* rootRequestButton() const { return rootRequestButton_; }
  QProgressBar* progressIndicator() const { return progressIndicator_; }
  QMenu* settingsMenu() const { return settingsMenu_; }
  QWidget* selector() const { return selectorView_; }
  const QStringList& recordedItems() const { return toolbarItemIdentifiers_; }

 private:
  Model& model_;
  ShellServices& services_;
  // The adjust pass's steps.
  void rebuildArrangeMenu(size_t monitorCount, DisplayArrangeMode arrangeMode);
  void placeAdminRightsItem(int32_t state);
  VNButton* styleRightsButton(int32_t state, bool online);
  void fillMonitorSwitches(const AppDelegateState& state, const std::vector<std::shared_ptr<Monitor>>& monitors);
  void collapseMonitorSwitches(const AppDelegateState& state, const Node& node,
                               const std::vector<std::shared_ptr<Monitor>>& monitors);
  void fitRightsTitle(VNButton* button, double content, double slot, double unfolded, double window);
  void fitSelector(VNCustomMenuButtonViewController* selector, double content, double slot, double window);
  // The toolbar's used width in window coordinates (the flexible space counts 0).
  double contentWidth(QWidget* window) const;

  ToolbarActions actions_;
  QStringList toolbarItemIdentifiers_;  // the items as recorded at set-up
  QPointer<QToolBar> toolbar_;
  QPointer<QWidget> switchNodePlaceholderView_;
  QPointer<QWidget> monitorSwitchesStackView_;
  QPointer<QPushButton> splitModeButton_;
  QPointer<QPushButton> endSessionButton_;
  QPointer<QPushButton> settingsButton_;
  QPointer<QPushButton> switchChatButton_;
  QPointer<VNButton> rootRequestButton_;
  QPointer<QAction> adminRightsToolbarItem_;  // the toolbar item "AdminRightsItem"
  QPointer<QProgressBar> progressIndicator_;
  QPointer<QMenu> settingsMenu_;  // rebuilt by every layout pass
  QPointer<QWidget> selectorView_;
};

}  // namespace vn::app
