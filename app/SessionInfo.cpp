#include "app/SessionInfo.h"

#include <mutex>

#include <set>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Nodes.h"

namespace {

class NothingKnown final : public VNSessionInfo {
 public:
  std::string UserId() override { return {}; }
  bool UserName(const std::string&, std::string&) override { return false; }
  bool NodeInfo(const std::string&, VNNodeInfo&) override { return false; }
  bool NodeSystem(const std::string&, VNNodeSystem&) override { return false; }
  bool NodeDisplay(const std::string&, int64_t, VNNodeDisplay&) override { return false; }
  int UserNodeCount(const std::string&) override { return 0; }
  std::string OwnNodeId() override { return kelmark::vn2::hubmodule::Nodes::instance().own_node_id(); }
  std::vector<std::string> ChannelTypes(const std::string& nodeId) override {
    std::set<std::string> types;
    kelmark::vn2::hubmodule::Connections::instance().find_channels(nodeId, types);
    return {types.begin(), types.end()};
  }
};

std::mutex g_mutex;
std::shared_ptr<VNSessionInfo> g_info;

}  // namespace

std::shared_ptr<VNSessionInfo> VNSessionInfo::Get() {
  std::lock_guard lock(g_mutex);
  if (!g_info) g_info = std::make_shared<NothingKnown>();
  return g_info;
}

void VNSessionInfo::Set(std::shared_ptr<VNSessionInfo> info) {
  std::lock_guard lock(g_mutex);
  g_info = std::move(info);
}

std::string VNUserName(const std::string& userId) {
  std::string name;
  return VNSessionInfo::Get()->UserName(userId, name) ? name : std::string();
}

std::string VNNodeName(const std::string& nodeId) {
  VNNodeInfo info;
  return VNSessionInfo::Get()->NodeInfo(nodeId, info) ? info.name : std::string();
}
