#pragma once
// Decisions of the shell's handlers for the hub module's monitor and connection events:
// the error code a monitor gets, the monitor chosen when the selection empties, and what a
// channel-group connection event does to the group map, the placeholder, the stream
// settings and the selection. The handlers apply them on the main queue.
//
// Threads: the main thread only (the model's User, Node and Monitor objects).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "app/ShellModes.h"

class Model;
class Monitor;

namespace vn::app {

// The monitor's error code after an event with this error number: nothing changes for
// unknown numbers; 0 clears the code.
struct MonitorErrorUpdate {
  bool changes = false;
  std::optional<std::string> code;
};
MonitorErrorUpdate MonitorErrorFor(int32_t error);

// The monitor that becomes the selection when the last selected one went away: the first
// (by index) of the same node, else the first of the same user's nodes (ascending node id)
// that has monitors; never another user's monitor. Null when the user has none left.
std::shared_ptr<Monitor> ReplacementMonitor(Model& model, const std::string& userId, const std::string& nodeId);

struct ConnectionEvent {
  std::string status, groupId, userId, nodeId;
};

struct ShellSelection {
  std::string currentUser{}, currentNode{}, clientId{};
  std::set<int64_t> currentMonitors{};
  bool clientChatAway = false;
  QuickConnectState quickConnectState = QuickConnectState::None;
  bool disableUIEffects = false, adjustResolution = false;
};

enum class PlaceholderText { Connecting, Disconnected, WaitForClient, Error, Pending, Unchanged };

struct ConnectionDecision {
  bool pushFrameRate = false;           // the group's frame rate goes to the viewer session
  bool pushEffects = false;             // UI effects and resolution flags to the group
  bool pushMonitors = false;            // the selected monitors to the group
  PlaceholderText placeholder = PlaceholderText::Unchanged;
  bool select = false;                  // the node with all its monitors becomes the selection
  bool reloadLayout = false;
};

// Updates the group map (group id -> node id) and says what else the event does.
ConnectionDecision DecideConnectionEvent(std::map<std::string, std::string>& rdcConnections,
                                         const ConnectionEvent& event, const ShellSelection& selection);

}  // namespace vn::app
