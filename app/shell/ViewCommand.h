#pragma once
// The commands of the view-setting entries of the menus and the toolbar's arrange menu.
// Threads and ownership: plain values.

namespace vn::app {

// What a view-setting entry does.
enum class ViewCommand {
  ArrangeSingleView,
  ArrangeSplitWindow,
  ArrangeSplitVert,
  ArrangeSplitHorz,
  ScalingOriginalSize,
  ScalingFitWidth,
  ScalingFitHeight,
  ScalingScaledSize,
  FrameRateLow,
  FrameRateMedium,
  FrameRateHigh,
  SwitchDisableUIEffects,
  SwitchAdjustResolution,
  SendCtrlAltDel,
  RequestAdminRights,
  SwitchChat,
  DeleteMessage,
  RevokeAccess,
};
// The name an entry of the command carries as its object name (such as "setFrameRateModeLow").
const char* CommandName(ViewCommand command);

}  // namespace vn::app
