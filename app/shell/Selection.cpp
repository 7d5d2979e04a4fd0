// The selection rules and the menu entries of the shell.
#include "app/shell/Selection.h"
#include "app/shell/ViewSettings.h"

#include <QAbstractButton>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "app/AppDelegateState.h"
#include "app/Model.h"
#include "app/shell/Workspace.h"
#include "app/views/Controls.h"

namespace vn::app {

bool CanSendCtrlAltDel(const AppDelegateState& st, ShellServices& services) {
  // With no monitor selected the services are not asked at all.
  if (st.currentMonitors.empty()) return false;
  return services.nodeHasFunction(st.currentNode, "win") && services.nodeHasFunction(st.currentNode, "root");
}

std::vector<std::shared_ptr<Monitor>> OrderedMonitors(const Node& node) {
  // A copy, so sorting leaves the node's own list in its order.
  auto list = node.monitors();
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    return a->index != b->index ? a->index < b->index : a->monitorId < b->monitorId;
  });
  return list;
}

namespace {

// The id as a number, when the whole text is one.
std::optional<long long> NumericId(const std::string& id) {
  // strtoll reads nothing from an empty text and leaves end at its start, which the check below
  // would accept as the number 0.
  if (id.empty()) return std::nullopt;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would make
  // a good id look bad.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(id.c_str(), &end, 10);
  // "12" gives 12; "12a" stops at the "a" and gives none, as does a number too large for long
  // long.
  if (errno != 0 || end != id.c_str() + id.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<std::shared_ptr<Node>> ListedNodes(const User& user) {
  std::vector<std::shared_ptr<Node>> list;
  for (auto& n : user.nodes())
    if (n->nodeName && n->systemVersion) list.push_back(n);
  // Ids "b", "10", "a", "9" come out as "9", "10", "a", "b"; comparing text alone would put "10"
  // before "9". Ids of equal value, such as "7" and "07", keep the order the customer's list had.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    const auto x = NumericId(a->nodeId), y = NumericId(b->nodeId);
    if (x && y) return *x < *y;
    if (x || y) return x.has_value();
    return a->nodeId < b->nodeId;
  });
  return list;
}

bool SwitchMonitor(AppDelegateState& st, Model& model, ShellServices& services, const std::string& userId,
                   const std::string& nodeId, int64_t monitorId) {
  // An empty current user counts as none: it differs from every user, also the empty one.
  const bool userChanges = st.currentUser.empty() || st.currentUser != userId;

  // Leaving a computer has to be finished while st still names the old user and node, which are
  // overwritten only at the end. The old sessions are told to stream nothing, then the old windows
  // are detached.
  if (userChanges || st.currentNode != nodeId) {
    for (const auto& [group, node] : st.rdcConnections) {
      if (node != st.currentNode) continue;
      const std::set<int32_t> none;
      services.stream->update(group, {}, &none);
    }
    // The old user, node or monitor may no longer be in the model, so each lookup is checked and a
    // missing one is passed over.
    if (auto user = model.userWithId(st.currentUser)) {
      if (auto node = user->nodeWithId(st.currentNode)) {
        for (int64_t id : st.currentMonitors) {
          auto m = node->monitorWithId(id);
          if (m && m->window) DetachRemoteWindow(m->window);
        }
      }
    }
    // Monitor ids are not compared across computers: without this, picking monitor 1 on the new
    // computer while 1 was selected on the old one would toggle it instead of selecting it.
    st.currentMonitors.clear();
  }

  // The computer as a whole: the split modes select all its monitors, single view only the first
  // in OrderedMonitors order. With ids 5 and 6 at indexes 1 and 0, single view selects 6.
  if (!userId.empty() && !nodeId.empty() && monitorId == -1) {
    st.currentMonitors.clear();
    auto node = model.addUserWithId(userId)->addNodeWithId(nodeId);
    for (const auto& m : OrderedMonitors(*node)) {
      st.currentMonitors.insert(m->monitorId);
      if (st.displayArrangeMode == DisplayArrangeMode::SingleView) break;
    }
  } else if (monitorId == -1) {
    st.currentMonitors.clear();
  } else if (st.displayArrangeMode != DisplayArrangeMode::SingleView) {
    // In the split modes a click toggles a monitor, but the last one stays: from {1, 2}, clicking
    // 2 leaves {1}, and clicking 1 then still leaves {1}.
    if (st.currentMonitors.count(monitorId)) {
      if (st.currentMonitors.size() > 1) st.currentMonitors.erase(monitorId);
    } else {
      st.currentMonitors.insert(monitorId);
    }
  } else {
    st.currentMonitors = {monitorId};
  }

  // nodeId is passed along because st.currentNode still names the previous computer here. The
  // request goes out even when the selection is unchanged.
  RequestSelectedScreens(st, services, nodeId);

  st.currentUser = userId;
  st.currentNode = nodeId;
  return userChanges;
}

void RequestSelectedScreens(const AppDelegateState& st, ShellServices& services, const std::string& nodeId) {
  // An empty selection is sent as an empty set, not skipped, so the node's sessions learn that
  // nothing is selected.
  std::set<int32_t> selected;
  for (int64_t id : st.currentMonitors) selected.insert(static_cast<int32_t>(id));
  for (const auto& [group, node] : st.rdcConnections)
    if (node == nodeId) services.stream->update(group, {}, &selected);
}

QString MenuText(const std::string& localized) {
  QString text = QString::fromStdString(localized);
  // Brings both spellings to one form first: "A & B" and "A && B" both end as "A && B", which Qt
  // shows as "A & B". Doubling alone would turn "&&" into four and show two.
  text.replace(QStringLiteral("&&"), QStringLiteral("&"));
  text.replace(QStringLiteral("&"), QStringLiteral("&&"));
  return text;
}

// "Save &As" gives the title "Save As" and the key "A"; "Save&" stays as it is, with no key.
MnemonicTitle ParseMnemonic(const QString& text) {
  MnemonicTitle out{text, std::nullopt};
  const qsizetype at = text.indexOf('&');
  if (at < 0 || at == text.size() - 1) return out;
  out.key = text.at(at + 1);
  out.title.remove(at, 1);
  return out;
}

void SetBackground(QWidget* w, uint32_t rgb) {
  if (!w) return;
  QPalette pal = w->palette();
  pal.setColor(QPalette::Window, VNColor::colorWithInt(rgb));
  w->setPalette(pal);
  // A plain child widget does not paint its palette's Window colour unless this is on.
  w->setAutoFillBackground(true);
}

void RetireMenu(QMenu* old) {
  if (!old) return;
  old->close();
  old->deleteLater();
}

void SetTextColor(QLabel* label, uint32_t rgb) {
  if (!label) return;
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, VNColor::colorWithInt(rgb));
  label->setPalette(pal);
}

void SetTitleWithMnemonic(QAbstractButton* button, const QString& text) {
  if (!button) return;
  const MnemonicTitle m = ParseMnemonic(text);
  // The title first: setting it resets the shortcut to the title's own mnemonic (none here).
  button->setText(QString(m.title).replace('&', QStringLiteral("&&")));
  if (m.key) {
    // The shortcut uses the upper-case key while the tooltip keeps the letter as written: "&end"
    // gives the shortcut Alt+E and the tooltip "Alt+e".
    button->setShortcut(QKeySequence(QStringLiteral("Alt+") + m.key->toUpper()));
    button->setToolTip(QStringLiteral("Alt+") + *m.key);
  } else {
    button->setShortcut(QKeySequence());  // a retitled button keeps no old shortcut
  }
}

namespace {

MenuEntry Entry(const char* key, ViewCommand command, bool checked) { return {key, command, checked, false}; }
// The key is empty and the command means nothing here, so code that reads entries must test
// separator before using the command.
MenuEntry Separator() { return {{}, {}, false, true}; }

void AppendFrameRates(std::vector<MenuEntry>& out, const AppDelegateState& st) {
  out.push_back(Entry("IDS_MENU_FRAME_RATE_HI", ViewCommand::FrameRateHigh, st.frameRateMode == FrameRateMode::High));
  out.push_back(Entry("IDS_MENU_FRAME_RATE_MED", ViewCommand::FrameRateMedium, st.frameRateMode == FrameRateMode::Medium));
  out.push_back(Entry("IDS_MENU_FRAME_RATE_LO", ViewCommand::FrameRateLow, st.frameRateMode == FrameRateMode::Low));
}

void AppendEffectsAndCad(std::vector<MenuEntry>& out, const AppDelegateState& st, bool cad) {
  out.push_back(Entry("IDS_MENU_DISABLE_UI_EFFECTS", ViewCommand::SwitchDisableUIEffects, st.disableUIEffects));
  // The separator belongs to the Ctrl+Alt+Del entry and goes with it, so the menu does not end in
  // a bare line when the entry is left out.
  if (cad) {
    out.push_back(Separator());
    out.push_back(Entry("IDS_MENU_SEND_CTRL_ALT_DEL", ViewCommand::SendCtrlAltDel, false));
  }
}

void AppendScaling(std::vector<MenuEntry>& out, const AppDelegateState& st) {
  using Scaling = DisplayScalingMode;
  // The mode has one value, so at most one of the four entries is checked.
  const Scaling mode = st.displayScalingMode;
  out.push_back(Entry("IDS_MENU_ORIGINAL_SIZE", ViewCommand::ScalingOriginalSize, mode == Scaling::Unscaled));
  out.push_back(Entry("IDS_MENU_FIT_WIDTH", ViewCommand::ScalingFitWidth, mode == Scaling::FitWidth));
  out.push_back(Entry("IDS_MENU_FIT_HEIGHT", ViewCommand::ScalingFitHeight, mode == Scaling::FitHeight));
  out.push_back(Entry("IDS_MENU_SCALED_SIZE", ViewCommand::ScalingScaledSize, mode == Scaling::FitInside));
}

}  // namespace

std::vector<MenuEntry> SettingsMenuEntries(const AppDelegateState& st, bool canSendCtrlAltDel) {
  std::vector<MenuEntry> out;
  AppendScaling(out, st);
  out.push_back(Separator());
  AppendFrameRates(out, st);
  out.push_back(Separator());
  AppendEffectsAndCad(out, st, canSendCtrlAltDel);
  return out;
}

// The same as the settings menu without its scaling block; a change in the shared helpers shows in
// both.
std::vector<MenuEntry> SessionMenuTail(const AppDelegateState& st, bool canSendCtrlAltDel) {
  std::vector<MenuEntry> out;
  AppendFrameRates(out, st);
  out.push_back(Separator());
  AppendEffectsAndCad(out, st, canSendCtrlAltDel);
  return out;
}

std::vector<MenuEntry> ViewMenuEntries(const AppDelegateState& st) {
  std::vector<MenuEntry> out;
  using Arrange = DisplayArrangeMode;
  const Arrange mode = st.displayArrangeMode;
  out.push_back(Entry("IDS_MENU_SINGLE", ViewCommand::ArrangeSingleView, mode == Arrange::SingleView));
  out.push_back(Entry("IDS_MENU_SPLIT_HORZ", ViewCommand::ArrangeSplitHorz, mode == Arrange::SplitHorizontal));
  out.push_back(Entry("IDS_MENU_SPLIT_VERT", ViewCommand::ArrangeSplitVert, mode == Arrange::SplitVertical));
  out.push_back(Separator());
  AppendScaling(out, st);
  out.push_back(Separator());
  out.push_back(Entry("IDS_MENU_CHAT_SHOW", ViewCommand::SwitchChat, false));
  // Ends with a separator because further entries are expected to follow these in the view menu.
  out.push_back(Separator());
  return out;
}

// Leaves a gap of 6 under the view: a height of 30 opens the menu at (0, 36).
QPoint SelectorMenuPosition(const QSize& view) { return {0, view.height() + 6}; }

// A menu wider than its button gets a negative x and extends to the left: a button of 40 by 24
// with a menu 180 wide gives (-140, 32), and -140 + 180 = 40 is the button's right edge.
QPoint ButtonMenuPosition(const QSize& button, const QSize& menu) {
  return {button.width() - menu.width(), button.height() + 8};
}

}  // namespace vn::app
