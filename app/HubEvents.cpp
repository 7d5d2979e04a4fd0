/*
 * Works out what a hub event means for the shell and returns it as plain values for the caller to
 * carry out. An error number becomes a monitor's code, and a lost selection is replaced from the
 * same user's monitors only. A connection event is judged against the selection passed in; the
 * group map is the one thing changed here, and it is updated before the placeholder is chosen,
 * because that choice looks groups up in it.
 */
#include "app/HubEvents.h"

#include <algorithm>
#include <vector>

#include "app/Model.h"
#include "hubmodule/hub/Protocol.h"

namespace vn::app {

MonitorErrorUpdate MonitorErrorFor(int32_t error) {
  switch (error) {
    case 0: return {true, std::nullopt};
    case 1:
    case 22: return {true, "capture_failed"};
    case 57: return {true, "hub/connect_error"};
    case 60: return {true, "capture_timeout"};
    default: return {};
  }
}

namespace {

// Node ids are decimal numbers: compare them as numbers, others as text.
bool NodeIdLess(const std::string& a, const std::string& b) {
  auto digits = [](const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (digits(a) && digits(b)) {
    // Leading zeros go but the last digit stays, so "000" becomes "0". The longer number is then
    // the larger, with no conversion that could overflow: "9" comes before "10", which text order
    // would reverse.
    auto trim = [](const std::string& s) { return s.substr(std::min(s.find_first_not_of('0'), s.size() - 1)); };
    std::string x = trim(a), y = trim(b);
    return x.size() != y.size() ? x.size() < y.size() : x < y;
  }
  return a < b;
}

std::shared_ptr<Monitor> FirstByIndex(const Node& node) {
  std::shared_ptr<Monitor> best;
  for (const auto& m : node.monitors())
    if (!best || m->index < best->index || (m->index == best->index && m->monitorId < best->monitorId)) best = m;
  return best;
}

}  // namespace

std::shared_ptr<Monitor> ReplacementMonitor(Model& model, const std::string& userId, const std::string& nodeId) {
  auto user = model.userWithId(userId);
  if (!user) return nullptr;
  if (auto node = user->nodeWithId(nodeId))
    if (auto m = FirstByIndex(*node)) return m;
  // Sorting this local copy leaves the model's own node order alone.
  auto nodes = user->nodes();
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return NodeIdLess(a->nodeId, b->nodeId); });
  for (const auto& node : nodes)
    if (auto m = FirstByIndex(*node)) return m;
  return nullptr;
}

ConnectionDecision DecideConnectionEvent(std::map<std::string, std::string>& rdcConnections,
                                         const ConnectionEvent& event, const ShellSelection& selection) {
  namespace hub = kelmark::vn2::hubmodule;
  ConnectionDecision d;
  const bool isCurrentNode = event.nodeId == selection.currentNode;
  // An empty selection takes the event's node; otherwise only the shown client may take over from
  // another user. With current user "7" and client "9", an event for "9" selects, one for "7" or
  // "8" does not.
  if (selection.currentUser.empty() || selection.currentNode.empty())
    d.select = true;
  else if (selection.currentUser == event.userId)
    d.select = false;
  else
    d.select = event.userId == selection.clientId;

  const bool failed = hub::is_error(event.status);
  if (!failed && !event.groupId.empty()) {
    rdcConnections[event.groupId] = event.nodeId;
    d.pushFrameRate = true;
    d.pushEffects = selection.disableUIEffects || selection.adjustResolution;
    d.pushMonitors = isCurrentNode;
  } else if (event.status == "ack" && !event.groupId.empty()) {
    // Reached only when is_error counts "ack" as failed: the group is remembered, but no settings
    // are pushed.
    rdcConnections[event.groupId] = event.nodeId;
  } else if (event.status == "disconnected") {
    rdcConnections.erase(event.groupId);
  }

  bool otherGroup = false;
  if (event.status == "hub/already_exists") {
    // A recorded group, or another group on the same node, turns this refusal into Pending instead
    // of Error: with g1 mapped to node 5, a refusal of g2 for node 5 gives Pending.
    otherGroup = !event.groupId.empty() && rdcConnections.count(event.groupId);
    for (const auto& [group, node] : rdcConnections)
      if (node == event.nodeId && group != event.groupId) otherGroup = true;
  }
  if (failed && !otherGroup) {
    if (event.status == "ack" || event.status == "pending")
      d.placeholder = PlaceholderText::Connecting;
    else if (event.status == "disconnected")
      d.placeholder = selection.clientChatAway || selection.quickConnectState == QuickConnectState::Completed
                          ? PlaceholderText::Unchanged
                          : PlaceholderText::Disconnected;
    else if (event.status == "hub/permission_denied" &&
             selection.quickConnectState == QuickConnectState::CustomerConnected)
      d.placeholder = PlaceholderText::WaitForClient;
    else
      d.placeholder = PlaceholderText::Error;
  } else {
    d.placeholder = PlaceholderText::Pending;
  }

  d.reloadLayout = d.select || isCurrentNode;
  return d;
}

}  // namespace vn::app
