#pragma once
// The shell's modes: the three view modes kept in the user's defaults (their numbers are
// what the defaults file holds, so files written earlier read the same) and the state of
// the quick-connect wizard.
#include <cstdint>

#include "rdc/viewer/RDCWindowLayout.h"

namespace vn::app {

// How the selected computer's monitors share the workspace.
enum class DisplayArrangeMode : uint64_t {
  SingleView = 0,       // one monitor at a time
  SplitWindow = 1,      // the first monitor in the workspace, the others in windows of their own
  SplitVertical = 2,    // every selected monitor, stacked top to bottom
  SplitHorizontal = 3,  // every selected monitor, side by side
};
// Single view and split window place one monitor in the workspace; the splits place all.
constexpr bool OneMonitorInWorkspace(DisplayArrangeMode mode) {
  return mode == DisplayArrangeMode::SingleView || mode == DisplayArrangeMode::SplitWindow;
}

// How a remote window fits its picture (the viewer's modes; the user picks 0 to 3).
using DisplayScalingMode = kelmark::rdc::viewer::DisplayScaling;

// The frame rate asked of the viewer sessions (FrameRateFor gives the frames a second).
enum class FrameRateMode : uint64_t {
  Low = 0,     // 5 a second
  Medium = 1,  // 10 a second
  High = 2,    // 30 a second
};

// Where the quick-connect wizard stands. 2 is never set.
enum class QuickConnectState {
  None = 0,               // no wizard: an ordinary session, or none
  Wizard = 1,             // the wizard's first screen with the customer link
  CustomerConnected = 3,  // the customer's chat is ready: the plain workspace with its session
  Completed = 4,          // the completed (or denied) screen
};
// No wizard screen takes the workspace: an ordinary session, or the customer's.
constexpr bool WithoutWizardScreen(QuickConnectState state) {
  return state == QuickConnectState::None || state == QuickConnectState::CustomerConnected;
}

}  // namespace vn::app
