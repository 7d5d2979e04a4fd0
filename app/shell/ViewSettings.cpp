// The view-setting commands' decisions and the services they reach.
#include "app/shell/ViewSettings.h"

#include <algorithm>

#include "app/Model.h"
#include "chat/Session.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"

namespace vn::app {
namespace {

// Keeps the function, not a module reference, so each update goes to the module the function
// returns at that moment. The function must hold a target by the first update, because calling an
// empty std::function throws std::bad_function_call.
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
    // Starts at 0 because the call's own result is not looked at: if the session leaves state
    // untouched, 0 is returned, which ValidateAdminRights turns into a disabled entry.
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
  // hub and session are copied here, not moved, since the lambdas below capture them again. Each
  // capture is by value, so the callbacks do not depend on the parameters of this call.
  s.stream = CreateHubStreamSettings(hub);
  s.rights = CreateChatSessionAdminRights(session);
  s.nodePermissions = [session](const std::string& node, bool& view, bool& control) {
    return session().GetNodePermissions(node, view, control);
  };
  s.nodeHasFunction = [hub](const std::string& node, const std::string& function) {
    return hub().nodes().has_function(node, function);
  };
  // isOwnMessageEntry is still empty at this point. The presenter tests it before calling, so the
  // delete-message entry stays disabled until the shell sets it.
  return s;
}

uint8_t FrameRateFor(FrameRateMode frameRateMode) {
  if (frameRateMode == FrameRateMode::High) return 30;
  if (frameRateMode == FrameRateMode::Low) return 5;
  return 10;
}

// Only state 1 looks at online: an offline node still gets the request image and text, but
// disabled. States 2 and 3 are disabled either way. The default look has neither image nor text,
// so an entry that was validated before keeps what it last showed.
AdminRightsLook ValidateAdminRights(int32_t state, bool online) {
  switch (state) {
    case 1: return {online, "button_admin_normal", "IDS_MENU_ROOT_REQUEST"};
    case 2: return {false, "button_admin_requested", "IDS_MENU_ROOT_REQUESTED"};
    case 3: return {false, "button_admin_granted", "IDS_MENU_ROOT_GRANTED"};
    default: return {};
  }
}

const char* CommandName(ViewCommand command) {
  switch (command) {
    case ViewCommand::ArrangeSingleView: return "setArrangeModeSingleView";
    case ViewCommand::ArrangeSplitWindow: return "setArrangeModeSplitWindow";
    case ViewCommand::ArrangeSplitVert: return "setArrangeModeSplitVert";
    case ViewCommand::ArrangeSplitHorz: return "setArrangeModeSplitHorz";
    case ViewCommand::ScalingOriginalSize: return "setDisplayScalingModeOriginalSize";
    case ViewCommand::ScalingFitWidth: return "setDisplayScalingModeFitWidth";
    case ViewCommand::ScalingFitHeight: return "setDisplayScalingModeFitHeight";
    case ViewCommand::ScalingScaledSize: return "setDisplayScalingModeScaledSize";
    case ViewCommand::FrameRateLow: return "setFrameRateModeLow";
    case ViewCommand::FrameRateMedium: return "setFrameRateModeMedium";
    case ViewCommand::FrameRateHigh: return "setFrameRateModeHigh";
    case ViewCommand::SwitchDisableUIEffects: return "switchDisableUIEffects";
    case ViewCommand::SwitchAdjustResolution: return "switchAdjustResolution";
    case ViewCommand::SendCtrlAltDel: return "sendCtrlAltDel";
    case ViewCommand::RequestAdminRights: return "requestAdminRights";
    case ViewCommand::SwitchChat: return "switchChatFromMenu";
    case ViewCommand::DeleteMessage: return "deleteMessage";
    case ViewCommand::RevokeAccess: return "revokeAccess";
  }
  // Reached only for a value outside the enumerators, such as one cast from an int. The switch has
  // no default, which lets a compiler warn when a new command has no name here.
  return "";
}

// Starts from an enabled entry with everything else unset, and each case touches only what its
// command governs. An unset checked matters to the presenter: it makes the entry not checkable at
// all.
MenuValidation ValidateMenuAction(ViewCommand command, const MenuValidationInput& in) {
  MenuValidation v;
  // Split arrangements need two monitors. With one monitor and the mode SplitVertical, all split
  // entries are disabled and unchecked and the single-view entry is checked instead; with two
  // monitors the split-vertical entry is the checked one.
  const bool split = in.selectedComputerMonitors >= 2;
  auto on = [&](bool c) { v.checked = c; };
  auto arranged = [&](DisplayArrangeMode m) {
    v.enabled = split;
    on(split && in.displayArrangeMode == m);
  };
  switch (command) {
    case ViewCommand::DeleteMessage: v.enabled = in.deletableMessage; break;
    case ViewCommand::RevokeAccess: v.enabled = in.statusRCVisible; break;
    case ViewCommand::FrameRateLow: on(in.frameRateMode == FrameRateMode::Low); break;
    case ViewCommand::FrameRateMedium: on(in.frameRateMode == FrameRateMode::Medium); break;
    case ViewCommand::FrameRateHigh: on(in.frameRateMode == FrameRateMode::High); break;
    case ViewCommand::ScalingOriginalSize: on(in.displayScalingMode == DisplayScalingMode::Unscaled); break;
    case ViewCommand::ScalingFitWidth: on(in.displayScalingMode == DisplayScalingMode::FitWidth); break;
    case ViewCommand::ScalingFitHeight: on(in.displayScalingMode == DisplayScalingMode::FitHeight); break;
    case ViewCommand::ScalingScaledSize: on(in.displayScalingMode == DisplayScalingMode::FitInside); break;
    case ViewCommand::SwitchDisableUIEffects: on(in.disableUIEffects); break;
    case ViewCommand::SendCtrlAltDel: v.enabled = in.canSendCtrlAltDel; break;
    case ViewCommand::SwitchChat: v.textKey = in.chatButtonOn ? "IDS_MENU_CHAT_HIDE" : "IDS_MENU_CHAT_SHOW"; break;
    case ViewCommand::ArrangeSingleView: on(!split || in.displayArrangeMode == DisplayArrangeMode::SingleView); break;
    case ViewCommand::ArrangeSplitWindow: arranged(DisplayArrangeMode::SplitWindow); break;
    case ViewCommand::ArrangeSplitHorz: arranged(DisplayArrangeMode::SplitHorizontal); break;
    case ViewCommand::ArrangeSplitVert: arranged(DisplayArrangeMode::SplitVertical); break;
    case ViewCommand::RequestAdminRights:
      // Hands on the look the caller filled in. A default look disables the entry and leaves its
      // text and image alone.
      v.enabled = in.adminRights.enabled;
      v.textKey = in.adminRights.textKey;
      v.image = in.adminRights.image;
      break;
    case ViewCommand::SwitchAdjustResolution: break;
  }
  return v;
}

ArrangeModeChange DecideArrangeMode(DisplayArrangeMode oldMode, DisplayArrangeMode newMode,
                                    const std::set<int64_t>& monitors, bool computerKnown,
                                    std::optional<int64_t> keepOne) {
  ArrangeModeChange c{monitors, false};
  if (newMode == DisplayArrangeMode::SingleView) {
    // keepOne counts only if it is in the set; otherwise the smallest id stays, as std::set is
    // ordered. For monitors 4, 7 and 9, keepOne 7 gives 7, while keepOne 5 or none gives 4. An
    // empty set stays empty, which also keeps begin() from being dereferenced.
    if (!monitors.empty()) c.monitors = {keepOne && monitors.count(*keepOne) ? *keepOne : *monitors.begin()};
  } else if (!OneMonitorInWorkspace(newMode)) {
    // Selecting all is asked for only when leaving single view. Going from one split mode to
    // another keeps the monitors already chosen, and without a known computer there is nothing to
    // select from.
    c.selectAll = oldMode == DisplayArrangeMode::SingleView && computerKnown;
  }
  return c;
}

std::vector<int64_t> MonitorsByIndex(const Node* node, const std::set<int64_t>& ids) {
  std::vector<std::pair<std::pair<int, int64_t>, int64_t>> keyed;  // ((unknown, index), id)
  // Known monitors get the key (0, index), unknown ones (1, id), so the first number puts unknown
  // ids last. With id 3 at index 2, id 5 at index 0 and id 8 unknown, the result is 5, 3, 8. A
  // null node makes every id unknown, which leaves plain ascending id order.
  for (int64_t id : ids) {
    auto m = node ? node->monitorWithId(id) : nullptr;
    keyed.push_back({{m ? 0 : 1, m ? m->index : id}, id});
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<int64_t> out;
  for (auto& k : keyed) out.push_back(k.second);
  return out;
}

// A limit of 0 accepts only the empty text, and that is the constructor's default, so a field
// needs a limit set before it takes input. A limit of -1 widens to the largest 64-bit value, which
// no text length exceeds.
bool VNMaxLenFormatter::IsPartialStringValid(const QString& text, int32_t maxLen) {
  // The sign-widened limit compared as unsigned: a negative limit accepts everything.
  return static_cast<uint64_t>(text.size()) <= static_cast<uint64_t>(static_cast<int64_t>(maxLen));
}

QValidator::State VNMaxLenFormatter::validate(QString& input, int&) const {
  // Intermediate is never returned, so a line edit refuses an over-long change at once instead of
  // waiting for the end of editing. The input is not shortened here: a paste that is too long is
  // refused whole.
  return IsPartialStringValid(input, maxLen_) ? Acceptable : Invalid;
}

}  // namespace vn::app

