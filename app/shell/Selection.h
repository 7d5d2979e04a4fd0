#pragma once
// The selection of the shell (customer, computer, monitors) and the texts and entries of
// its menus: the rules without widgets. The main window applies them.
//
// Threads: the main thread only (the model's User, Node and Monitor objects, the shell
// state). What they ask of the hub module and the chat session goes through ShellServices.
#include <QPoint>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/shell/ViewCommand.h"

class QAbstractButton;
class QLabel;
class QMenu;
class QWidget;
struct AppDelegateState;
class Model;
class Monitor;
class Node;
class User;

namespace vn::app {

struct ShellServices;  // app/shell/ViewSettings.h

// YES when a monitor is selected and the selected computer lists both "win" and "root"
// ("root" asked only when "win" is there).
bool CanSendCtrlAltDel(const AppDelegateState& st, ShellServices& services);

// A node's monitors by ascending index (signed), then ascending id.
std::vector<std::shared_ptr<Monitor>> OrderedMonitors(const Node& node);
// The customer's computers that have both a name and a system version, by ascending
// numeric id (ids that are not numbers after them, by text).
std::vector<std::shared_ptr<Node>> ListedNodes(const User& user);

// Selects (user, node, monitor; -1 for the computer as a whole) and tells the viewer
// sessions which monitors they are to stream. A change of computer first sends the old
// computer's sessions an empty set and hides its windows. Does not lay out. True when the
// customer changed (the caller then drops the computers' placeholders).
bool SwitchMonitor(AppDelegateState& st, Model& model, ShellServices& services, const std::string& userId,
                   const std::string& nodeId, int64_t monitorId);
// Asks every viewer session of the node for the selected monitors and a whole picture of
// each (a session's answer to a monitor set).
void RequestSelectedScreens(const AppDelegateState& st, ShellServices& services, const std::string& nodeId);

// A localized menu text as Qt shows it: every "&&" of the table text becomes "&", then
// every "&" is doubled so that Qt shows it instead of taking it for a shortcut mark.
QString MenuText(const std::string& localized);

// A button title with its first "&" marking the Alt shortcut: the "&" is removed and the
// character after it is the key; an "&" as the last character (or none) gives no key.
struct MnemonicTitle {
  QString title;  // as shown (not escaped for Qt)
  std::optional<QChar> key;
};
MnemonicTitle ParseMnemonic(const QString& text);
// Sets the button's title, its Alt shortcut and the tooltip "Alt+<key>".
void SetTitleWithMnemonic(QAbstractButton* button, const QString& text);
// A widget's filled background and a label's text colour, 0xRRGGBB (nothing for null).
void SetBackground(QWidget* w, uint32_t rgb);
void SetTextColor(QLabel* label, uint32_t rgb);
// Replaces a menu that is rebuilt by every layout pass; the old one may be open (a hub
// event arrives while it tracks), so it goes once control is back in the event loop.
void RetireMenu(QMenu* old);

// One entry of a plain text menu: a Localizer key and the view-setting command it runs, or a
// separator.
struct MenuEntry {
  std::string key;
  ViewCommand command = ViewCommand::SwitchAdjustResolution;
  bool checked = false;
  bool separator = false;
  bool operator==(const MenuEntry&) const = default;
};
// The settings menu of the toolbar's settings button.
std::vector<MenuEntry> SettingsMenuEntries(const AppDelegateState& st, bool canSendCtrlAltDel);
// The stream entries that end the session menu.
std::vector<MenuEntry> SessionMenuTail(const AppDelegateState& st, bool canSendCtrlAltDel);
// The arrange, scaling and chat entries at the top of the view menu.
std::vector<MenuEntry> ViewMenuEntries(const AppDelegateState& st);

// Where a popup opens, in the control's own coordinates (y down): the selector's below
// its view, a button's right-aligned below the button.
QPoint SelectorMenuPosition(const QSize& view);
QPoint ButtonMenuPosition(const QSize& button, const QSize& menu);

}  // namespace vn::app
