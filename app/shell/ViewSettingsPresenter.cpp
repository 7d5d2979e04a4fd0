// The view-setting entries, their commands and their validation.
#include "app/shell/ViewSettingsPresenter.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QPointer>

#include <optional>

#include "app/AppDelegateState.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/VNChatItems.h"
#include "app/shell/Selection.h"
#include "app/views/Controls.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"

namespace vn::app {
namespace {

// The QAction property holding the command of an entry this presenter made (an int).
constexpr const char* kCommandProperty = "vnViewCommand";

// Null when no user is selected, or when the model does not know the user or the user does not
// have the node, so callers must test the result. The shared pointer keeps the node alive while a
// caller works with it.
std::shared_ptr<Node> SelectedComputer(Model& model, const AppDelegateState& s) {
  if (s.currentUser.empty()) return nullptr;
  auto user = model.userWithId(s.currentUser);
  return user ? user->nodeWithId(s.currentNode) : nullptr;
}

// Localizer text as a menu entry's text (the selection's rule for every menu text).
QString EntryText(const std::string& key) { return MenuText(Localizer::localizedStringForKey(key)); }

std::optional<ViewCommand> CommandOf(const QAction* action) {
  const QVariant v = action->property(kCommandProperty);
  // The test is needed because an unset property would convert to 0, the value of
  // ArrangeSingleView: separators and foreign entries would then be validated as the single-view
  // entry.
  if (!v.isValid()) return std::nullopt;
  return static_cast<ViewCommand>(v.toInt());
}

}  // namespace

// Some hooks are optional: accessStripShown, chatOn and switchChat are tested before each call.
// The hooks defaults, switchMonitor and reloadLayout are called untested, so they must be set
// before a command that uses them runs.
ViewSettingsPresenter::ViewSettingsPresenter(AppDelegateState& state, Model& model, ShellServices& services,
                                             Hooks hooks, QObject* parent)
    : QObject(parent), state_(state), model_(model), services_(services), hooks_(std::move(hooks)) {}

// ---- Entries -------------------------------------------------------------------------------

QAction* ViewSettingsPresenter::makeAction(ViewCommand command, const QString& text, QObject* parent) {
  VN_CHECK_MAIN_THREAD();
  auto* a = new QAction(text, parent);
  a->setObjectName(QString::fromLatin1(CommandName(command)));
  // The link between an entry and its command for validation: CommandOf reads this int back, so an
  // action made elsewhere without it is left alone by validate.
  a->setProperty(kCommandProperty, static_cast<int>(command));
  // With this as the context object, Qt drops the connection when the presenter goes, even if the
  // action lives on. The action is passed along because an administrator-rights entry carries its
  // node id as a property.
  connect(a, &QAction::triggered, this, [this, command, a] { run(command, a); });
  return a;
}

QAction* ViewSettingsPresenter::makeAction(const MenuEntry& entry, QObject* parent) {
  QAction* a = makeAction(entry.command, EntryText(entry.key), parent);
  // The tick given here is only the starting one. A checkable action flips its own tick when
  // clicked, and the next validate sets it again from the state, or takes the check box away where
  // the command has none.
  a->setCheckable(true);
  a->setChecked(entry.checked);
  return a;
}

void ViewSettingsPresenter::fillMenu(QMenu* menu, const std::vector<MenuEntry>& entries) {
  // Entries are appended without clearing the menu, so filling it twice doubles them. The menu is
  // the parent of the actions made here and deletes them with itself.
  for (const auto& e : entries) {
    if (e.separator) menu->addSeparator();
    else menu->addAction(makeAction(e, menu));
  }
}

bool ViewSettingsPresenter::validate(QAction* item) {
  const std::optional<ViewCommand> command = CommandOf(item);
  // An action without a command is reported as enabled and not changed, whatever its real state.
  if (!command) return true;
  // Handled apart because its look depends on the node id stored on the item, not on the shell's
  // settings gathered below.
  if (*command == ViewCommand::RequestAdminRights) return validateAdminRights(item);
  MenuValidationInput in;
  in.frameRateMode = state_.frameRateMode;
  in.displayScalingMode = state_.displayScalingMode;
  in.displayArrangeMode = state_.displayArrangeMode;
  in.disableUIEffects = state_.disableUIEffects;
  in.canSendCtrlAltDel = CanSendCtrlAltDel(state_, services_);
  // A missing hook counts as false, which disables the revoke entry; the same rule below makes the
  // chat entry offer to show the chat.
  in.statusRCVisible = hooks_.accessStripShown && hooks_.accessStripShown();
  in.chatButtonOn = hooks_.chatOn && hooks_.chatOn();
  auto node = SelectedComputer(model_, state_);
  // Without a selected computer the count is 0, so the split entries are disabled and single view
  // is ticked.
  in.selectedComputerMonitors = node ? node->monitors().size() : 0;
  in.deletableMessage = services_.isOwnMessageEntry && services_.isOwnMessageEntry(item);
  auto v = ValidateMenuAction(*command, in);
  item->setEnabled(v.enabled);
  // Only entries that show a state carry a check box (not the chat or Ctrl-Alt-Del entry).
  item->setCheckable(v.checked.has_value());
  // setChecked emits toggled but not triggered, the signal makeAction connects to, so ticking an
  // entry here does not run its command.
  if (v.checked) item->setChecked(*v.checked);
  if (v.textKey) item->setText(EntryText(*v.textKey));
  return v.enabled;
}

bool ViewSettingsPresenter::validateAdminRights(QAction* item) {
  auto& rights = *services_.rights;
  const std::string node = item->property(kNodeIdProperty).toString().toStdString();
  const int32_t state = rights.rootStatus(node);
  // Online nodes are asked for the selected user only. A node missing from that answer counts as
  // offline, which disables the request even in state 1.
  const bool online = rights.onlineNodes(state_.currentUser).count(node) > 0;
  auto look = ValidateAdminRights(state, online);
  if (look.image) item->setIcon(QIcon(QPixmap::fromImage(VNImageNamed(*look.image))));
  if (look.textKey) item->setText(EntryText(*look.textKey));
  item->setEnabled(look.enabled);
  return look.enabled;
}

void ViewSettingsPresenter::validateMenu(QMenu* menu) {
  if (!menu) return;
  for (QAction* a : menu->actions()) {
    // Submenus are walked first, then the action that opens them is validated like any other;
    // without a command it stays unchanged. Because of this recursion, validation need only be
    // installed on the outermost menu.
    if (a->menu()) validateMenu(a->menu());
    validate(a);
  }
}

void ViewSettingsPresenter::installValidation(QMenu* menu) {
  // Validation runs each time the menu is about to open, so a changed setting needs no push to the
  // entries. The QPointer becomes null once the menu is deleted, and validateMenu returns at once
  // for null.
  connect(menu, &QMenu::aboutToShow, this, [this, m = QPointer<QMenu>(menu)] { validateMenu(m); });
}

// ---- Commands ------------------------------------------------------------------------------

void ViewSettingsPresenter::run(ViewCommand command, QAction* sender) {
  VN_CHECK_MAIN_THREAD();
  switch (command) {
    case ViewCommand::ArrangeSingleView: setArrangeMode(DisplayArrangeMode::SingleView); break;
    case ViewCommand::ArrangeSplitWindow: setArrangeMode(DisplayArrangeMode::SplitWindow); break;
    case ViewCommand::ArrangeSplitVert: setArrangeMode(DisplayArrangeMode::SplitVertical); break;
    case ViewCommand::ArrangeSplitHorz: setArrangeMode(DisplayArrangeMode::SplitHorizontal); break;
    case ViewCommand::ScalingOriginalSize: setDisplayScalingMode(DisplayScalingMode::Unscaled); break;
    case ViewCommand::ScalingFitWidth: setDisplayScalingMode(DisplayScalingMode::FitWidth); break;
    case ViewCommand::ScalingFitHeight: setDisplayScalingMode(DisplayScalingMode::FitHeight); break;
    case ViewCommand::ScalingScaledSize: setDisplayScalingMode(DisplayScalingMode::FitInside); break;
    case ViewCommand::FrameRateLow: setFrameRateMode(FrameRateMode::Low); break;
    case ViewCommand::FrameRateMedium: setFrameRateMode(FrameRateMode::Medium); break;
    case ViewCommand::FrameRateHigh: setFrameRateMode(FrameRateMode::High); break;
    case ViewCommand::SwitchDisableUIEffects: switchDisableUIEffects(); break;
    case ViewCommand::SwitchAdjustResolution: switchAdjustResolution(); break;
    case ViewCommand::SendCtrlAltDel: sendCtrlAltDel(); break;
    case ViewCommand::RequestAdminRights: requestAdminRights(sender); break;
    case ViewCommand::SwitchChat:
      if (hooks_.switchChat) hooks_.switchChat();
      break;
    // Only validated here: their entries act elsewhere.
    case ViewCommand::DeleteMessage:
    case ViewCommand::RevokeAccess: break;
  }
}

void ViewSettingsPresenter::setArrangeMode(DisplayArrangeMode mode) {
  auto& s = state_;
  // Read before the next line overwrites it: whether all monitors get selected depends on the mode
  // being left.
  const DisplayArrangeMode old = s.displayArrangeMode;
  s.setDisplayArrangeMode(mode, hooks_.defaults());
  // May be null. The switchMonitor call below can still dereference it, because selectAll is set
  // only when computerKnown, passed as node != nullptr, is true.
  auto node = SelectedComputer(model_, s);
  if (mode == DisplayArrangeMode::SingleView) {
    // Orders the selection so that single view keeps the monitor of the lowest index, not the
    // lowest id. With id 3 at index 2 and id 5 at index 0, monitor 5 stays. An empty selection
    // gives no monitor to keep and stays empty.
    auto order = MonitorsByIndex(node.get(), s.currentMonitors);
    std::optional<int64_t> keep;
    if (!order.empty()) keep = order.front();
    // Single view keeps one monitor whatever the mode before it.
    s.currentMonitors = DecideArrangeMode(DisplayArrangeMode::SplitWindow, DisplayArrangeMode::SingleView,
                                          s.currentMonitors, node != nullptr, keep)
                            .monitors;
  } else if (mode != DisplayArrangeMode::SplitWindow) {
    // The split modes show every monitor of the computer when single view showed one.
    if (DecideArrangeMode(old, mode, s.currentMonitors, node != nullptr, std::nullopt).selectAll)
      hooks_.switchMonitor(node->userId, node->nodeId, -1);
  }
  // Comes last so that the layout is rebuilt from the new mode and monitor set. It also runs when
  // the mode did not change.
  hooks_.reloadLayout();
}

void ViewSettingsPresenter::setDisplayScalingMode(DisplayScalingMode mode) {
  state_.setDisplayScalingMode(mode, hooks_.defaults());
  // Applies to the monitors of every user, not just the selected computer. Monitors without a
  // window are skipped by adjustDisplayScalingMode.
  for (auto& user : model_.users())
    for (auto& node : user->nodes())
      for (auto& monitor : node->monitors()) adjustDisplayScalingMode(monitor->window);
}

void ViewSettingsPresenter::setFrameRateMode(FrameRateMode mode) {
  // Must precede the loop, since adjustFrameRateMode reads the mode from the state. After a change
  // to Low, each connected group is sent 5.
  state_.setFrameRateMode(mode, hooks_.defaults());
  for (auto& [group, node] : state_.rdcConnections) adjustFrameRateMode(group);
}

void ViewSettingsPresenter::switchDisableUIEffects() {
  // Flipped first, so the loop sends the new value. Only this one field is filled in, which leaves
  // the groups' frame rate and resolution settings as they are.
  state_.setDisableUIEffects(!state_.disableUIEffects, hooks_.defaults());
  for (auto& [group, node] : state_.rdcConnections)
    services_.stream->update(group, {.disableUIEffects = state_.disableUIEffects}, nullptr);
}

void ViewSettingsPresenter::switchAdjustResolution() {
  // Works like switchDisableUIEffects: the new value is stored even with no connection open, and
  // then only the groups connected now are told.
  state_.setAdjustResolution(!state_.adjustResolution, hooks_.defaults());
  for (auto& [group, node] : state_.rdcConnections)
    services_.stream->update(group, {.adjustResolution = state_.adjustResolution}, nullptr);
}

void ViewSettingsPresenter::sendCtrlAltDel() {
  auto node = SelectedComputer(model_, state_);
  if (!node) return;
  // The selection has no order: the monitor of the lowest index that has a window gets it.
  for (int64_t id : MonitorsByIndex(node.get(), state_.currentMonitors)) {
    // An id in the selection may be unknown to the node, and a known monitor may have no window;
    // both are passed over. If index 0 has no window and index 1 has one, index 1 gets the keys
    // and the search ends. If none has a window, nothing is sent.
    auto monitor = node->monitorWithId(id);
    if (monitor && monitor->window) {
      monitor->window->sendCtrlAltDel();
      return;
    }
  }
}

void ViewSettingsPresenter::requestAdminRights(QAction* sender) {
  std::string node;
  // The entry's own node comes first, so a request can go to a computer other than the selected
  // one. An entry without the property yields an empty id and falls back to the selected node;
  // with neither, nothing is sent.
  if (sender) node = sender->property(kNodeIdProperty).toString().toStdString();
  if (node.empty()) node = state_.currentNode;
  if (node.empty()) return;
  services_.rights->sendRootRequest(node);
}

// ---- Pushing the settings ------------------------------------------------------------------

void ViewSettingsPresenter::adjustDisplayScalingMode(RDCWindow* w) {
  if (w) w->setDisplayScalingMode(state_.displayScalingMode);
}

void ViewSettingsPresenter::adjustFrameRateMode(const std::string& groupId) {
  // Sends the mode held in the state, so it can also bring a single group up to date without any
  // mode change.
  services_.stream->update(groupId, {.frameRate = FrameRateFor(state_.frameRateMode)}, nullptr);
}

}  // namespace vn::app
