#pragma once
// The state that the parts of the application shell share: session parameters, view
// modes, the selection, the acknowledged viewer sessions and the shell's counters. The
// windows, menus and timers that the shell builds are added beside this state by the code
// that makes them.
//
// Threads: the main thread only; work from other threads reaches it through the main
// queue. Ownership: Current() is the process-wide state, made on first use, kept until exit.
#include <QVariantMap>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace platform::ui {
class UserDefaults;
}

struct AppDelegateState {
  static AppDelegateState& Current();

  // Channel-group id to node id of every viewer session the hub module acknowledged.
  std::map<std::string, std::string> rdcConnections;

  // Session parameters.
  std::string token;
  std::string clientId;     // user id of the customer whose chat is shown
  std::string lastUsedUrl;  // replayed after sleep, on retry and on relaunch
  bool demoMode = false;
  bool quickMode = false;
  // 0 no wizard, 1 wizard shown, 3 the customer's chat is ready, 4 completed or denied
  // screen shown (2 is never set).
  int quickConnectState = 0;

  // Application status ("logging", "connecting", "idle", "connected", "error").
  std::string status;

  // View modes, read from the user's defaults at start-up, written back by their actions.
  uint64_t displayArrangeMode = 0;  // 0 single view, 1 split window, 2 split vertical, 3 split horizontal
  uint64_t displayScalingMode = 3;  // 0 original size, 1 fit width, 2 fit height, 3 scaled
  uint64_t frameRateMode = 2;       // 0 low (5/s), 1 medium (10/s), 2 high (30/s)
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
  // Reads the five view modes (a missing key gives its default; an out-of-range mode
  // value gives the default too).
  void loadViewModes(platform::ui::UserDefaults& defaults);
  // Setters that write the mode back to the user's defaults.
  void setDisplayArrangeMode(uint64_t mode, platform::ui::UserDefaults& defaults);
  void setDisplayScalingMode(uint64_t mode, platform::ui::UserDefaults& defaults);
  void setFrameRateMode(uint64_t mode, platform::ui::UserDefaults& defaults);
  void setDisableUIEffects(bool on, platform::ui::UserDefaults& defaults);
  void setAdjustResolution(bool on, platform::ui::UserDefaults& defaults);
};
