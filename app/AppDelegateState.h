#pragma once
// The state that the parts of the application shell share: session parameters, view
// modes, the selection, the acknowledged viewer sessions and the shell's counters. The
// windows, menus and timers that the shell builds are added beside this state by the code
// that makes them.
//
// Threads: the main thread only; work from other threads reaches it through the main
// queue. Ownership: each shell owns its own (AppDelegate::st()) and lends it to its areas.
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/ShellModes.h"

namespace platform::ui {
class UserDefaults;
}

struct AppDelegateState {
  // Channel-group id to node id of every viewer session the hub module acknowledged.
  std::map<std::string, std::string> rdcConnections;

  // Session parameters.
  std::string token;
  std::string clientId;     // user id of the customer whose chat is shown
  std::string lastUsedUrl;  // replayed after sleep, on retry and on relaunch
  std::string acceptedUrl;  // the last link that passed its checks (main thread)
  bool demoMode = false;
  bool quickMode = false;
  vn::app::QuickConnectState quickConnectState = vn::app::QuickConnectState::None;

  // Application status ("logging", "connecting", "idle", "connected", "error").
  std::string status;

  // View modes, read from the user's defaults at start-up, written back by their actions.
  vn::app::DisplayArrangeMode displayArrangeMode = vn::app::DisplayArrangeMode::SingleView;
  vn::app::DisplayScalingMode displayScalingMode = vn::app::DisplayScalingMode::FitInside;
  vn::app::FrameRateMode frameRateMode = vn::app::FrameRateMode::High;
  bool disableUIEffects = false;
  bool adjustResolution = false;

  // Selection.
  std::string currentUser;
  std::string currentNode;
  std::set<int64_t> currentMonitors;

  // Counters and times.
  uint64_t progressRequestsCount = 0;  // running remote-window operations
  int64_t rcStart = 0;                 // start (Unix seconds) of the elapsed-time field
  uint64_t monitorsNotifyId = 0;       // hub-module subscription ids
  uint64_t connectionsNotifyId = 0;
  uint64_t rowWidth = 0;                   // content width for which rowHeights holds
  std::map<std::string, double> rowHeights;  // cached chat row heights by message id

  // The registered defaults of the shell's user defaults ("FirstRun" YES, the three modes).
  static QVariantMap RegisteredDefaults();
  // Reads the five view modes (a missing key gives its default; a stored number that names
  // no mode gives the default too).
  void loadViewModes(platform::ui::UserDefaults& defaults);
  // Setters that write the mode back to the user's defaults (as its number).
  void setDisplayArrangeMode(vn::app::DisplayArrangeMode mode, platform::ui::UserDefaults& defaults);
  void setDisplayScalingMode(vn::app::DisplayScalingMode mode, platform::ui::UserDefaults& defaults);
  void setFrameRateMode(vn::app::FrameRateMode mode, platform::ui::UserDefaults& defaults);
  void setDisableUIEffects(bool on, platform::ui::UserDefaults& defaults);
  void setAdjustResolution(bool on, platform::ui::UserDefaults& defaults);
};
