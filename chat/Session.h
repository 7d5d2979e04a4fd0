#pragma once
// The process-wide client of the chat server. It logs this computer in to the relay hub
// (through the hub module) and, once the hub named this computer's node, opens one
// Socket.IO connection to the chat server, introduces itself with "hello", keeps the users
// and nodes of the current chat, carries chat messages and remote-control and
// administrator-rights requests, and tells the UI through the bridge (chat/UiBridge.h).
//
// Ownership: the program makes one session with the hub module it logs in through (which
// outlives it) and owns it until it returns from main; Instance() is the accessor of that
// session for the shell's callers. When none was made, the first use of Instance() makes
// one over the process's hub module that lives until the process exits. Destroying a
// session closes its chat connection; do so after the shell's teardown logged it out.
//
// Threads: every operation may be called from any thread. Logout waits for the chat
// connection's network thread, so it is not called from a chat listener (they close
// asynchronously). Make and destroy it on the thread that runs the program's start and
// exit.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelmark::vn2::hubmodule {
class HubModule;
}

namespace kelmark::vn2::chat {

// The chat server the settings name: "server_host" (the service's host by default) and
// "chat_port". Any thread.
struct ChatServerSetting {
  std::string host;
  std::string port;
};
ChatServerSetting ConfiguredChatServer();

class Session {
 public:
  class Impl;
  // A session logging in through `module`; the one Instance() returns while it lives (the
  // first made of those alive).
  explicit Session(hubmodule::HubModule& module);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  static Session& Instance();
  Impl& impl() { return *impl_; }

  bool IsConnected();
  bool Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
               const std::string& client_node_id, bool quick);
  bool Relogin(const std::string& request_id, const std::string& client_id, const std::string& client_node_id,
               bool quick);
  void Logout();
  bool ConnectNode(const std::string& request_id, const std::string& user_id, const std::string& node_id);
  bool EndSession();
  std::string GetUserId();
  bool GetUserName(const std::string& user_id, std::string& name);
  bool GetNodeInfo(const std::string& node_id, std::string& user_id, std::string& name, std::string& system);
  bool GetNodeSystem(const std::string& node_id, std::string& ver, std::string& os, std::string& vnum);
  bool GetNodeDisplay(const std::string& node_id, int32_t& display_id, std::string& name, int32_t& width,
                      int32_t& height);
  bool GetNodePermissions(const std::string& node_id, bool& view, bool& control);
  bool GetNodeRootStatus(const std::string& node_id, int32_t& state);
  bool SendMessage(const std::string& text);
  // Asks to delete the messages whose ids are 0 .. 2^32-1 decimals; other ids are left
  // out. False when nothing was sent.
  bool DeleteMessages(const std::vector<std::string>& message_ids);
  bool GrantRemoteControl(const std::string& operator_id);
  bool DenyRemoteControl(const std::string& operator_id);
  std::set<std::string> GetNodeOperators(const std::string& node_id, int32_t state);
  // Whether the person at this computer lets an operator drive it now: an operator the
  // person here allowed is "allowed" or "rc" on this computer's own node and was not denied
  // here since (a denial counts at once, before the chat server confirms it; the server's
  // report alone allows nobody). Any thread.
  bool HostControlAllowed();
  // Whether the node asking to drive this computer belongs to such an operator: the chat
  // server lists the node with that operator as its owner. An unknown node never does.
  bool HostControlAllowedFor(const std::string& peer_node);
  size_t GetUserNodeCount(const std::string& user_id);
  std::set<std::string> GetOnlineNodes(const std::string& user_id);
  void SendRootRequest(const std::string& node_id);
  void DenyRootAccess();
  void AnswerRootRequest(bool enable);

 private:
  enum Role { kServesTheProcess, kProcessWide };
  Session(hubmodule::HubModule& module, Role role);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmark::vn2::chat
