#pragma once
// A chat session and channel broker that know what the test tells them: user names,
// nodes (owner, name, system, "vnum"), displays, the own user and node ids and the
// channel types per node. Install() registers it for the UI model and the chat rows and
// restores the stand-in when the returned guard goes.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/SessionInfo.h"

namespace vn::test {

class FakeSessionInfo final : public VNSessionInfo {
 private:
  std::mutex mutex_;
  template <class F>
  auto Locked(F f) -> decltype(f()) {
    std::lock_guard lock(mutex_);
    return f();
  }
  template <class M, class K, class V>
  static bool Find(const M& map, const K& key, V& out) {
    auto it = map.find(key);
    if (it == map.end()) return false;
    out = it->second;
    return true;
  }

 public:
  std::string UserId() override { return Locked([&] { return userId; }); }
  bool UserName(const std::string& id, std::string& name) override {
    return Locked([&] { return Find(userNames, id, name); });
  }
  bool NodeInfo(const std::string& id, VNNodeInfo& info) override {
    ++nodeInfoCalls;
    return Locked([&] { return Find(nodes, id, info); });
  }
  bool NodeSystem(const std::string& id, VNNodeSystem& system) override {
    return Locked([&] { return Find(systems, id, system); });
  }
  bool NodeDisplay(const std::string& id, int64_t display, VNNodeDisplay& out) override {
    ++displayCalls;
    return Locked([&] { return Find(displays, std::make_pair(id, display), out); });
  }
  int UserNodeCount(const std::string& id) override {
    return Locked([&] {
      int n = 0;
      for (const auto& [nid, info] : nodes) n += info.owner == id;
      return n;
    });
  }
  std::string OwnNodeId() override { return Locked([&] { return ownNodeId; }); }
  std::vector<std::string> ChannelTypes(const std::string& id) override {
    return Locked([&] {
      std::vector<std::string> out;
      Find(channels, id, out);
      return out;
    });
  }

  // What the fake knows; set them before the code under test runs.
  std::string userId, ownNodeId;
  std::map<std::string, std::string> userNames;
  std::map<std::string, VNNodeInfo> nodes;
  std::map<std::string, VNNodeSystem> systems;
  std::map<std::pair<std::string, int64_t>, VNNodeDisplay> displays;
  std::map<std::string, std::vector<std::string>> channels;
  int nodeInfoCalls = 0, displayCalls = 0;

  // Registers a new fake; the guard puts the stand-in back.
  static std::shared_ptr<FakeSessionInfo> Install() {
    auto fake = std::make_shared<FakeSessionInfo>();
    VNSessionInfo::Set(fake);
    return std::shared_ptr<FakeSessionInfo>(fake.get(), [keep = fake](FakeSessionInfo*) { VNSessionInfo::Set(nullptr); });
  }

};

}  // namespace vn::test
