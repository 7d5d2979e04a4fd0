#pragma once
// The workspace and the selection: the main window's set-up, the selection of a customer's
// computer and monitors, the layout pass that rebuilds the workspace, the toolbar's item
// set, the permission strip and the chat rows from the state, and the menus that pass
// rebuilds (the toolbar selector with its computers menu, the settings menu, the Session
// menu with its computer and monitor entries). The presenter makes those entries' QActions
// with their ids, handles their triggers (select, then lay out again) and their menus'
// opening and highlight. The widgets belong to the areas' controllers it is handed.
//
// Threads: the main thread only. Ownership: the shell owns the presenter and hands it its
// state, its UI model, its services and its area controllers and view-settings presenter,
// which outlive it; a menu it makes belongs to the parent given (the main window or the menu
// above), its entries to their menu.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class Model;
class Node;
class QEvent;
class QMainWindow;
class QMenu;
class QStackedWidget;
class QToolBar;
class QWidget;
class User;
struct AppDelegateState;
namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

class ChatPanelController;
class MainMenuController;
class PermissionStripController;
class QuickConnectController;
class StatusPagesController;
class ToolbarController;
class ViewSettingsPresenter;
class WorkspaceController;
struct ShellServices;

class WorkspacePresenter final : public QObject {
 public:
  // The areas the layout pass fills.
  struct Areas {
    WorkspaceController& workspace;
    ToolbarController& toolbar;
    StatusPagesController& pages;
    PermissionStripController& strip;
    ChatPanelController& chatPanel;
    MainMenuController& menus;
    QuickConnectController& screens;
    ViewSettingsPresenter& viewSettings;
  };
  // The shell's user defaults (the window's frame, the first run, full screen, the chat
  // switch; the chat panel keeps its state there).
  using DefaultsRef = std::function<std::shared_ptr<platform::ui::UserDefaults>()>;

  // driveUnavailable: why files the customer copies cannot appear on a drive here ("" when
  // they can), shown by the file-transfer hint.
  WorkspacePresenter(AppDelegateState& state, Model& model, ShellServices& services, Areas areas,
                     DefaultsRef defaults, std::string driveUnavailable = {});
  ~WorkspacePresenter() override;

  // ---- Building and set-up ----
  // Makes the main window with its toolbar, its workspace beside the status column, the
  // menus, the status pages, the chat panel and the toolbar's items; returns the window.
  // Closing the window saves its frame.
  QMainWindow* buildMainWindow();
  // Each has its area's controller make the widgets under the given parent.
  void buildStatusPages(QStackedWidget* pages);  // "Loading", "Ready", "Error", banner, strip
  void buildChatPanel(QWidget* readyPage);       // chat panel on the "Ready" page
  void buildToolbarItems(QToolBar* bar);         // buttons, selector slot, monitor switches
  // Window and menu set-up, once before the window is shown: looks, the saved frame, the
  // first run's size, the empty selection and the first layout, full screen again when the
  // last run ended in it; ends with tuneMainMenu.
  void tuneControls();
  // The View menu's entries.
  void tuneMainMenu();
  // Saves the window's frame under "MainWindow-Operator" (also done when it closes).
  void saveWindowFrame();

  // ---- Selection ----
  // Selects (user, node, monitor; -1 the whole computer); callers lay out afterwards.
  void switchMonitor(const std::string& userId, const std::string& nodeId, int64_t monitorId);
  // The action of a monitor or computer entry (ids carried by the sender); then lays out.
  // A monitor gone meanwhile is not selected.
  void switchMonitorFromSender(QObject* sender);
  // A new menu of the computer's monitors, and of the customer's listed computers (with
  // the subtree: each with its monitors and the administrator-rights entry).
  QMenu* monitorsMenuForNode(const Node& node, QWidget* parent);
  QMenu* nodesMenuForUser(const User& user, const QString& title, bool withSubtree, QWidget* parent);
  // The settings button's menu, and the toolbar selector with the Session menu, built anew.
  void reloadSettingsMenu();
  void reloadMonitorsMenu();
  // The selector's click: closes its menu while open, else opens it below the selector.
  // (A toolbar button's menu is the toolbar's: ToolbarController::showPopupMenu.)
  void showSwitchMonitorMenu(QWidget* selector);

  // ---- Layout ----
  // Rebuilds the workspace, the toolbar item set and the permission strip.
  void reloadLayout();
  // Lays out the toolbar's items for the current width.
  void adjustToolbar();
  void adjustDemoPlayer();
  // Re-measures the chat rows.
  void updateChatLayout();
  // The time since the remote control started, into the chat panel's elapsed field.
  void timerTicked();

  // ---- The file-transfer hint's text ----
  void setVirtualDriveUnavailable(std::string why) { driveUnavailable_ = std::move(why); }
  const std::string& virtualDriveUnavailable() const { return driveUnavailable_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // A menu validated as it opens, its opener pressed while it is open, its custom entries
  // highlighted only under the pointer.
  void wireMenu(QMenu* menu);
  platform::ui::UserDefaults& defaults();

  AppDelegateState& state_;
  Model& model_;
  ShellServices& services_;
  Areas areas_;
  DefaultsRef defaults_;
  std::string driveUnavailable_;
};

}  // namespace vn::app
