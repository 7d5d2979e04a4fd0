// View-setting actions, menu validation and the services they reach.
#include "app/shell/ViewSettings.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include <algorithm>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "app/shell/Selection.h"
#include "app/shell/StatusPagesController.h"
#include "app/shell/ToolbarController.h"
#include "app/VNChat.h"
#include "app/VNChatItems.h"
#include "chat/Session.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "platform/ui/ThreadCheck.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/viewer/RDCWindow.h"

namespace vn::app {
namespace {

class HubStreamSettings final : public StreamSettingsSink {
 public:
  explicit HubStreamSettings(HubModuleRef hub) : hub_(std::move(hub)) {}
  void update(const std::string& groupId, const StreamSettings& settings,
              const std::set<int32_t>* monitors) override {
    hub_().connections().update_stream_settings(groupId, settings, monitors);
  }

 private:
  HubModuleRef hub_;
};

class ChatSessionAdminRights final : public AdminRightsSource {
 public:
  explicit ChatSessionAdminRights(ChatSessionRef session) : session_(std::move(session)) {}
  int32_t rootStatus(const std::string& nodeId) override {
    int32_t state = 0;
    session_().GetNodeRootStatus(nodeId, state);
    return state;
  }
  std::set<std::string> onlineNodes(const std::string& userId) override { return session_().GetOnlineNodes(userId); }
  void sendRootRequest(const std::string& nodeId) override { session_().SendRootRequest(nodeId); }

 private:
  ChatSessionRef session_;
};

}  // namespace

std::shared_ptr<StreamSettingsSink> CreateHubStreamSettings(HubModuleRef hub) {
  return std::make_shared<HubStreamSettings>(std::move(hub));
}
std::shared_ptr<AdminRightsSource> CreateChatSessionAdminRights(ChatSessionRef session) {
  return std::make_shared<ChatSessionAdminRights>(std::move(session));
}

ShellServices ShellServices::Over(HubModuleRef hub, ChatSessionRef session) {
  ShellServices s;
  s.stream = CreateHubStreamSettings(hub);
  s.rights = CreateChatSessionAdminRights(session);
  s.nodePermissions = [session](const std::string& node, bool& view, bool& control) {
    return session().GetNodePermissions(node, view, control);
  };
  s.nodeHasFunction = [hub](const std::string& node, const std::string& function) {
    return hub().nodes().has_function(node, function);
  };
  return s;
}

uint8_t FrameRateFor(FrameRateMode frameRateMode) {
  if (frameRateMode == FrameRateMode::High) return 30;
  if (frameRateMode == FrameRateMode::Low) return 5;
  return 10;
}

AdminRightsLook ValidateAdminRights(int32_t state, bool online) {
  switch (state) {
    case 1: return {online, "button_admin_normal", "IDS_MENU_ROOT_REQUEST"};
    case 2: return {false, "button_admin_requested", "IDS_MENU_ROOT_REQUESTED"};
    case 3: return {false, "button_admin_granted", "IDS_MENU_ROOT_GRANTED"};
    default: return {};
  }
}

MenuValidation ValidateMenuAction(const std::string& a, const MenuValidationInput& in) {
  MenuValidation v;
  const bool split = in.selectedComputerMonitors >= 2;
  auto on = [&](bool c) { v.checked = c; };
  if (a == "deleteMessage") {
    v.enabled = in.deletableMessage;
  } else if (a == "revokeAccess") {
    v.enabled = in.statusRCVisible;
  } else if (a == "setFrameRateModeLow" || a == "setFrameRateModeMedium" || a == "setFrameRateModeHigh") {
    on(in.frameRateMode == (a == "setFrameRateModeLow"      ? FrameRateMode::Low
                            : a == "setFrameRateModeMedium" ? FrameRateMode::Medium
                                                            : FrameRateMode::High));
  } else if (a == "setDisplayScalingModeOriginalSize" || a == "setDisplayScalingModeFitWidth" ||
             a == "setDisplayScalingModeFitHeight" || a == "setDisplayScalingModeScaledSize") {
    using Scaling = DisplayScalingMode;
    const Scaling m = a == "setDisplayScalingModeOriginalSize" ? Scaling::Unscaled
                      : a == "setDisplayScalingModeFitWidth"   ? Scaling::FitWidth
                      : a == "setDisplayScalingModeFitHeight"  ? Scaling::FitHeight
                                                               : Scaling::FitInside;
    on(in.displayScalingMode == m);
  } else if (a == "switchDisableUIEffects") {
    on(in.disableUIEffects);
  } else if (a == "sendCtrlAltDel") {
    v.enabled = in.canSendCtrlAltDel;
  } else if (a == "switchChatFromMenu") {
    v.textKey = in.chatButtonOn ? "IDS_MENU_CHAT_HIDE" : "IDS_MENU_CHAT_SHOW";
  } else if (a == "setArrangeModeSingleView") {
    on(!split || in.displayArrangeMode == DisplayArrangeMode::SingleView);
  } else if (a == "setArrangeModeSplitWindow" || a == "setArrangeModeSplitHorz" || a == "setArrangeModeSplitVert") {
    const DisplayArrangeMode m = a == "setArrangeModeSplitWindow" ? DisplayArrangeMode::SplitWindow
                                 : a == "setArrangeModeSplitHorz"  ? DisplayArrangeMode::SplitHorizontal
                                                                   : DisplayArrangeMode::SplitVertical;
    v.enabled = split;
    on(split && in.displayArrangeMode == m);
  } else if (a == "requestAdminRights") {
    v.enabled = in.adminRights.enabled;
    v.textKey = in.adminRights.textKey;
    v.image = in.adminRights.image;
  }
  return v;
}

ArrangeModeChange DecideArrangeMode(DisplayArrangeMode oldMode, DisplayArrangeMode newMode,
                                    const std::set<int64_t>& monitors, bool computerKnown,
                                    std::optional<int64_t> keepOne) {
  ArrangeModeChange c{monitors, false};
  if (newMode == DisplayArrangeMode::SingleView) {
    if (!monitors.empty()) c.monitors = {keepOne && monitors.count(*keepOne) ? *keepOne : *monitors.begin()};
  } else if (!OneMonitorInWorkspace(newMode)) {
    c.selectAll = oldMode == DisplayArrangeMode::SingleView && computerKnown;
  }
  return c;
}

std::vector<int64_t> MonitorsByIndex(const Node* node, const std::set<int64_t>& ids) {
  std::vector<std::pair<std::pair<int, int64_t>, int64_t>> keyed;  // ((unknown, index), id)
  for (int64_t id : ids) {
    auto m = node ? node->monitorWithId(id) : nullptr;
    keyed.push_back({{m ? 0 : 1, m ? m->index : id}, id});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<int64_t> out;
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

bool VNMaxLenFormatter::IsPartialStringValid(const QString& text, int32_t maxLen) {
  // The sign-widened limit compared as unsigned: a negative limit accepts everything.
  return static_cast<uint64_t>(text.size()) <= static_cast<uint64_t>(static_cast<int64_t>(maxLen));
}

QValidator::State VNMaxLenFormatter::validate(QString& input, int&) const {
  return IsPartialStringValid(input, maxLen_) ? Acceptable : Invalid;
}

}  // namespace vn::app

using vn::app::DisplayArrangeMode;
using vn::app::ShellServices;

namespace {

std::shared_ptr<Node> SelectedComputer(Model& model, const AppDelegateState& s) {
  if (s.currentUser.empty()) return nullptr;
  auto user = model.userWithId(s.currentUser);
  return user ? user->nodeWithId(s.currentNode) : nullptr;
}

// Localizer text as a menu entry's text (the selection's rule for every menu text).
QString EntryText(const std::string& key) { return vn::app::MenuText(Localizer::localizedStringForKey(key)); }

}  // namespace

void AppDelegate::setArrangeModeSingleView() {
  auto& s = state_;
  s.setDisplayArrangeMode(DisplayArrangeMode::SingleView, defaults());
  auto node = SelectedComputer(*model_, s);
  auto order = vn::app::MonitorsByIndex(node.get(), s.currentMonitors);
  std::optional<int64_t> keep;
  if (!order.empty()) keep = order.front();
  // Single view keeps one monitor whatever the mode before it.
  s.currentMonitors = vn::app::DecideArrangeMode(DisplayArrangeMode::SplitWindow, DisplayArrangeMode::SingleView,
                                                 s.currentMonitors, node != nullptr, keep)
                          .monitors;
  reloadLayout();
}

void AppDelegate::setArrangeModeSplitWindow() {
  state_.setDisplayArrangeMode(DisplayArrangeMode::SplitWindow, defaults());
  reloadLayout();
}

void AppDelegate::setArrangeModeSplitVert() { setArrangeModeSplit(DisplayArrangeMode::SplitVertical); }
void AppDelegate::setArrangeModeSplitHorz() { setArrangeModeSplit(DisplayArrangeMode::SplitHorizontal); }

void AppDelegate::setArrangeModeSplit(DisplayArrangeMode mode) {
  auto& s = state_;
  const DisplayArrangeMode old = s.displayArrangeMode;
  s.setDisplayArrangeMode(mode, defaults());
  auto node = SelectedComputer(*model_, s);
  if (vn::app::DecideArrangeMode(old, mode, s.currentMonitors, node != nullptr, std::nullopt).selectAll)
    switchMonitor(node->userId, node->nodeId, -1);
  reloadLayout();
}

void AppDelegate::setDisplayScalingMode(vn::app::DisplayScalingMode mode) {
  state_.setDisplayScalingMode(mode, defaults());
  for (auto& user : model_->users())
    for (auto& node : user->nodes())
      for (auto& monitor : node->monitors())
        adjustDisplayScalingMode(monitor->window);
}

void AppDelegate::setFrameRateMode(vn::app::FrameRateMode mode) {
  state_.setFrameRateMode(mode, defaults());
  for (auto& [group, node] : state_.rdcConnections) adjustFrameRateMode(group);
}

void AppDelegate::switchDisableUIEffects() {
  state_.setDisableUIEffects(!state_.disableUIEffects, defaults());
  auto& stream = *services_->stream;
  for (auto& [group, node] : state_.rdcConnections)
    stream.update(group, {.disableUIEffects = state_.disableUIEffects}, nullptr);
}

void AppDelegate::switchAdjustResolution() {
  state_.setAdjustResolution(!state_.adjustResolution, defaults());
  auto& stream = *services_->stream;
  for (auto& [group, node] : state_.rdcConnections)
    stream.update(group, {.adjustResolution = state_.adjustResolution}, nullptr);
}

void AppDelegate::sendCtrlAltDel() {
  auto node = SelectedComputer(*model_, state_);
  if (!node) return;
  // The selection has no order: the monitor of the lowest index that has a window gets it.
  for (int64_t id : vn::app::MonitorsByIndex(node.get(), state_.currentMonitors)) {
    auto monitor = node->monitorWithId(id);
    if (monitor && monitor->window) {
      monitor->window->sendCtrlAltDel();
      return;
    }
  }
}

void AppDelegate::requestAdminRights(QAction* sender) {
  std::string node;
  if (sender) node = sender->property(vn::app::kNodeIdProperty).toString().toStdString();
  if (node.empty()) node = state_.currentNode;
  if (node.empty()) return;
  services_->rights->sendRootRequest(node);
}

bool AppDelegate::validateAdminRightsMenuItem(QAction* item) {
  auto& rights = *services_->rights;
  const std::string node = item->property(vn::app::kNodeIdProperty).toString().toStdString();
  const int32_t state = rights.rootStatus(node);
  const bool online = rights.onlineNodes(state_.currentUser).count(node) > 0;
  auto look = vn::app::ValidateAdminRights(state, online);
  if (look.image) item->setIcon(QIcon(QPixmap::fromImage(VNImageNamed(*look.image))));
  if (look.textKey) item->setText(EntryText(*look.textKey));
  item->setEnabled(look.enabled);
  return look.enabled;
}

bool AppDelegate::validateMenuItem(QAction* item) {
  const std::string action = item->property(vn::app::kActionProperty).toString().toStdString();
  if (action == "requestAdminRights") return validateAdminRightsMenuItem(item);
  auto& services = *services_;
  vn::app::MenuValidationInput in;
  in.frameRateMode = state_.frameRateMode;
  in.displayScalingMode = state_.displayScalingMode;
  in.displayArrangeMode = state_.displayArrangeMode;
  in.disableUIEffects = state_.disableUIEffects;
  in.canSendCtrlAltDel = vn::app::CanSendCtrlAltDel(state_, services);
  in.statusRCVisible = statusPages_->stripShown();
  in.chatButtonOn = toolbar_->chatOn();
  auto node = SelectedComputer(*model_, state_);
  in.selectedComputerMonitors = node ? node->monitors().size() : 0;
  in.deletableMessage = services.isOwnMessageEntry && services.isOwnMessageEntry(item);
  auto v = vn::app::ValidateMenuAction(action, in);
  item->setEnabled(v.enabled);
  // Only entries that show a state carry a check box (not the chat or Ctrl-Alt-Del entry).
  item->setCheckable(v.checked.has_value());
  if (v.checked) item->setChecked(*v.checked);
  if (v.textKey) item->setText(EntryText(*v.textKey));
  return v.enabled;
}

void AppDelegate::validateMenu(QMenu* menu) {
  if (!menu) return;
  for (QAction* a : menu->actions()) {
    if (a->menu()) validateMenu(a->menu());
    if (a->property(vn::app::kActionProperty).isValid()) validateMenuItem(a);
  }
}

void AppDelegate::installMenuValidation(QMenu* menu) {
  connect(menu, &QMenu::aboutToShow, this, [this, m = QPointer<QMenu>(menu)] { validateMenu(m); });
}
