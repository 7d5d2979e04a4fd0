/*
 * Gives the UI one process-wide place to ask about users, nodes, displays and channels. Get hands
 * out the registered implementation, or one that knows nothing when none is set. ChatSessionInfo
 * forwards the questions to the chat session and the hub module and converts their number types.
 * The free functions at the end wrap Get for callers that want just a name.
 */
#include "app/SessionInfo.h"

#include <climits>
#include <mutex>
#include <set>

#include "chat/Session.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"

namespace {

// Nothing registered: neither the chat session nor a hub is known.
class NothingKnown final : public VNSessionInfo {
 public:
  std::string UserId() override { return {}; }
  // The queries that return false leave their output argument untouched, so a caller keeps the
  // defaults it passed in.
  bool UserName(const std::string&, std::string&) override { return false; }
  bool NodeInfo(const std::string&, VNNodeInfo&) override { return false; }
  bool NodeSystem(const std::string&, VNNodeSystem&) override { return false; }
  bool NodeDisplay(const std::string&, int64_t, VNNodeDisplay&) override { return false; }
  int UserNodeCount(const std::string&) override { return 0; }
  std::string OwnNodeId() override { return {}; }
  std::vector<std::string> ChannelTypes(const std::string&) override { return {}; }
};

// Users, nodes and displays as the chat session knows them; this computer's node id and the
// channels to a node as the given hub module knows them.
class ChatSessionInfo final : public VNSessionInfo {
 public:
  using Session = kelmark::vn2::chat::Session;
  ChatSessionInfo(Session& session, kelmark::vn2::hubmodule::HubModule& hub) : session_(session), hub_(hub) {}
  std::string OwnNodeId() override { return hub_.nodes().own_node_id(); }
  std::vector<std::string> ChannelTypes(const std::string& nodeId) override {
    // The set folds channels of the same type into one entry and sorts the result alphabetically.
    std::set<std::string> types;
    hub_.connections().find_channels(nodeId, types);
    return {types.begin(), types.end()};
  }
  std::string UserId() override { return session_.GetUserId(); }
  bool UserName(const std::string& userId, std::string& name) override {
    return session_.GetUserName(userId, name);
  }
  bool NodeInfo(const std::string& nodeId, VNNodeInfo& info) override {
    return session_.GetNodeInfo(nodeId, info.owner, info.name, info.system);
  }
  bool NodeSystem(const std::string& nodeId, VNNodeSystem& system) override {
    return session_.GetNodeSystem(nodeId, system.ver, system.os, system.vnum);
  }
  // The range check comes before the cast because narrowing could turn one id into another:
  // 4294967297 would become 1 and describe the wrong display. Width and height are copied over
  // only on success.
  bool NodeDisplay(const std::string& nodeId, int64_t displayId, VNNodeDisplay& display) override {
    // The session keeps display ids as 32-bit numbers; a negative one would ask for "any".
    if (displayId < 0 || displayId > INT32_MAX) return false;
    int32_t id = static_cast<int32_t>(displayId), width = 0, height = 0;
    if (!session_.GetNodeDisplay(nodeId, id, display.name, width, height)) return false;
    display.width = width;
    display.height = height;
    return true;
  }
  int UserNodeCount(const std::string& userId) override {
    const size_t n = session_.GetUserNodeCount(userId);
    // Clamped because a count above INT_MAX does not fit the int result and could come out
    // negative.
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  }

 private:
  // Plain references: sharing this object does not keep the session or the hub alive. A pointer
  // obtained from Get must not be queried once either is gone, even if it was replaced through Set
  // before.
  Session& session_;
  kelmark::vn2::hubmodule::HubModule& hub_;
};

// Guards the pointer only. Queries run outside it, so an implementation must do its own locking.
std::mutex g_mutex;
std::shared_ptr<VNSessionInfo> g_info;

}  // namespace

// Never returns null, also after Set(nullptr), so callers chain a query without a check. The
// returned copy keeps the implementation object alive if Set replaces it during the query.
std::shared_ptr<VNSessionInfo> VNSessionInfo::Get() {
  std::lock_guard lock(g_mutex);
  if (!g_info) g_info = std::make_shared<NothingKnown>();
  return g_info;
}

void VNSessionInfo::Set(std::shared_ptr<VNSessionInfo> info) {
  std::lock_guard lock(g_mutex);
  // The replaced object may be destroyed here under the lock, so an implementation's destructor
  // must not call Get or Set.
  g_info = std::move(info);
}

std::shared_ptr<VNSessionInfo> VNSessionInfo::CreateForChatSession(kelmark::vn2::chat::Session& session,
                                                                   kelmark::vn2::hubmodule::HubModule& hub) {
  return std::make_shared<ChatSessionInfo>(session, hub);
}

std::string VNUserName(const std::string& userId) {
  std::string name;
  return VNSessionInfo::Get()->UserName(userId, name) ? name : std::string();
}

std::string VNNodeName(const std::string& nodeId) {
  VNNodeInfo info;
  return VNSessionInfo::Get()->NodeInfo(nodeId, info) ? info.name : std::string();
}
