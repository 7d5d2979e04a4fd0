#pragma once
// The selection of the shell (customer, computer, monitors) and the texts and entries of
// its menus: the rules without widgets. The main window applies them.
//
// Threads: the main thread only (the model's User, Node and Monitor objects, the shell
// state). Ownership: ShellPeers::Current() lives until exit; tests replace its functions.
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

class QAbstractButton;
struct AppDelegateState;
class Model;
class Monitor;
class Node;
class User;

namespace vn::app {

// What the selection, the menus and the permission strip ask of the hub module and the
// chat session. The defaults call the process-wide broker, node directory and session.
struct ShellPeers {
  // Stream settings of a channel group: -1 (unchanged) for the five numbers except the
  // frame rate given here (-1 too when it is not to change); monitors null keeps the choice.
  std::function<void(const std::string& groupId, int frameRate, const std::set<int32_t>* monitors)> updateStream;
  // False when the session does not know the node; the flags stay as given then.
  std::function<bool(const std::string& nodeId, bool& view, bool& control)> nodePermissions;
  std::function<bool(const std::string& nodeId, int32_t& state)> nodeRootStatus;
  // The node directory's function list of a node ("win", "root", ...).
  std::function<bool(const std::string& nodeId, const std::string& function)> nodeHasFunction;

  static ShellPeers& Current();
  static ShellPeers Defaults();
};

// Frames per second of a frame-rate mode: 2 gives 30, 0 gives 5, any other value 10.
int FrameRateFor(uint64_t frameRateMode);

// YES when a monitor is selected and the selected computer lists both "win" and "root"
// ("root" asked only when "win" is there).
bool CanSendCtrlAltDel(const AppDelegateState& st, ShellPeers& peers);

// A node's monitors by ascending index (signed), then ascending id.
std::vector<std::shared_ptr<Monitor>> OrderedMonitors(const Node& node);
// The customer's computers that have both a name and a system version, by ascending
// numeric id (ids that are not numbers after them, by text).
std::vector<std::shared_ptr<Node>> ListedNodes(const User& user);

// Selects (user, node, monitor; -1 for the computer as a whole) and tells the viewer
// sessions which monitors they are to stream. A change of computer first sends the old
// computer's sessions an empty set and hides its windows. Does not lay out. True when the
// customer changed (the caller then drops the computers' placeholders).
bool SwitchMonitor(AppDelegateState& st, Model& model, ShellPeers& peers, const std::string& userId,
                   const std::string& nodeId, int64_t monitorId);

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

// One entry of a plain text menu: a Localizer key and the action (an AppDelegate method
// name) it triggers, or a separator.
struct MenuEntry {
  std::string key;
  std::string action;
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
