#pragma once
// The view settings and their entries: arrangement, scaling, frame rate, interface effects
// and resolution as the operator chooses them, Ctrl-Alt-Del, the administrator-rights
// request and the View menu's chat entry. The presenter makes each entry's QAction with its
// command bound to it (a trigger runs the command; the menu's opening validates the entry
// by the same command), stores the settings in the shell's user defaults and pushes them
// to the remote windows and the viewer sessions.
//
// Threads: the main thread only. Ownership: the shell owns the presenter; the state, the
// model and the services are the shell's and outlive it; an action it makes belongs to the
// parent given (a menu), which may outlive the presenter only while no menu opens.
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/ShellModes.h"
#include "app/shell/ViewSettings.h"

class QAction;
class QMenu;
class Model;
class RDCWindow;
struct AppDelegateState;

namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

struct MenuEntry;

class ViewSettingsPresenter final : public QObject {
 public:
  // What the presenter asks of the rest of the shell.
  struct Hooks {
    std::function<platform::ui::UserDefaults&()> defaults;
    std::function<void()> reloadLayout;
    // Selects (user, node, monitor; -1 the whole computer); the caller lays out afterwards.
    std::function<void(const std::string& userId, const std::string& nodeId, int64_t monitorId)> switchMonitor;
    // The chat entry: a click on the toolbar's chat switch.
    std::function<void()> switchChat;
    // The toolbar's chat switch is on; the status pages' remote-control strip shows.
    std::function<bool()> chatOn;
    std::function<bool()> accessStripShown;
  };
  ViewSettingsPresenter(AppDelegateState& state, Model& model, ShellServices& services, Hooks hooks,
                        QObject* parent = nullptr);

  // ---- Entries ----
  // An entry of the command under parent, named by CommandName, its trigger bound to the
  // command (a request entry sends for the node of its kNodeIdProperty, else the selection).
  QAction* makeAction(ViewCommand command, const QString& text, QObject* parent);
  // A checkable entry with the menu entry's text and check mark, not yet in a menu.
  QAction* makeAction(const MenuEntry& entry, QObject* parent);
  // Appends the entries (separators too) to the menu.
  void fillMenu(QMenu* menu, const std::vector<MenuEntry>& entries);
  // Enables, checks and retitles one of this presenter's entries for the current settings;
  // returns whether it is enabled. Other actions are left alone (true).
  bool validate(QAction* action);
  // Every entry of the menu, submenus too; and the same each time the menu opens.
  void validateMenu(QMenu* menu);
  void installValidation(QMenu* menu);

  // ---- Commands ----
  void run(ViewCommand command, QAction* sender = nullptr);
  // Each sets its mode, stores it in the user's defaults and applies it (the layout, the
  // remote windows or the viewer sessions).
  void setArrangeMode(DisplayArrangeMode mode);
  void setDisplayScalingMode(DisplayScalingMode mode);
  void setFrameRateMode(FrameRateMode mode);
  void switchDisableUIEffects();
  void switchAdjustResolution();
  // To the selected computer's monitor of the lowest index that has a window.
  void sendCtrlAltDel();
  // The node of the sender's kNodeIdProperty, else the selected computer.
  void requestAdminRights(QAction* sender = nullptr);

  // ---- Pushing the settings ----
  void adjustDisplayScalingMode(RDCWindow* window);
  void adjustFrameRateMode(const std::string& groupId);

 private:
  bool validateAdminRights(QAction* item);

  AppDelegateState& state_;
  Model& model_;
  ShellServices& services_;
  Hooks hooks_;
};

}  // namespace vn::app
