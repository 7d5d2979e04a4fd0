#pragma once
// What the UI model and the chat rows ask of the chat session and the channel broker:
// names of users and nodes, node systems and displays, the operator's own user id, this
// computer's node id and the channel types of a node's channels.
//
// The shell registers the implementation over the chat session and its hub module at
// start-up (Set, from ChatUiShell::Install), before the first chat record reaches the UI;
// until then, after the shell's teardown and in tests that register nothing, a stand-in
// answers that nothing is known (no own node id, no channels). Threads: any thread may call
// Get and the queries; Set is called before the UI asks anything (start-up, test set-up).
// Ownership: shared.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelmark::vn2::chat {
class Session;
}
namespace kelmark::vn2::hubmodule {
class HubModule;
}

struct VNNodeInfo {
  std::string owner;   // user id of the node's owner
  std::string name;    // computer name
  std::string system;  // system description
};

struct VNNodeSystem {
  std::string ver, os, vnum;  // "vnum": the system's major version number
};

struct VNNodeDisplay {
  std::string name;
  int64_t width = 0, height = 0;
};

class VNSessionInfo {
 public:
  virtual ~VNSessionInfo() = default;

  // The operator's own user id ("" before the chat server's "hello" reply).
  virtual std::string UserId() = 0;
  // False when the session does not know the user / node / display.
  virtual bool UserName(const std::string& userId, std::string& name) = 0;
  virtual bool NodeInfo(const std::string& nodeId, VNNodeInfo& info) = 0;
  virtual bool NodeSystem(const std::string& nodeId, VNNodeSystem& system) = 0;
  virtual bool NodeDisplay(const std::string& nodeId, int64_t displayId, VNNodeDisplay& display) = 0;
  // How many known nodes the user owns.
  virtual int UserNodeCount(const std::string& userId) = 0;
  // This computer's node id in the hub's node directory.
  virtual std::string OwnNodeId() = 0;
  // Channel types ("direct", "direct-quic", "natt-quic", "tunnel") of the node's channels.
  virtual std::vector<std::string> ChannelTypes(const std::string& nodeId) = 0;

  static std::shared_ptr<VNSessionInfo> Get();
  // Null restores the stand-in.
  static void Set(std::shared_ptr<VNSessionInfo> info);
  // The implementation over a chat session (users, nodes, displays) and a hub module (own
  // node id, channel types); both must outlive its registration.
  static std::shared_ptr<VNSessionInfo> CreateForChatSession(kelmark::vn2::chat::Session& session,
                                                             kelmark::vn2::hubmodule::HubModule& hub);
};

// Convenience readers over Get(): "" when unknown.
std::string VNUserName(const std::string& userId);
std::string VNNodeName(const std::string& nodeId);
