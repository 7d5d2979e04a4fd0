#pragma once
// The chat session's implementation, open to tests: the login chain, the connection's
// listeners, the request envelope, and the server's events handed to its ChatState (which
// keeps the records) with the effects it returns run here.
//
// Threads: public operations from any thread; connection listeners and event handlers on
// the Socket.IO client's network thread; the login-result listener on the hub module's
// thread. One mutex guards the own user id, the login parameters and every table and list;
// it is not held while calling the hub, the bridge or emitting (effects run after it).
// Ownership: the object owns its Socket.IO client; the hub module and the bridge are
// reached through Hooks and GetUiBridge.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chat/ChatRecords.h"
#include "chat/ChatState.h"
#include "chat/Session.h"
#include "deps/socketio/sio_client.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Protocol.h"

namespace kelmark::vn2::chat {

class Session::Impl {
 public:
  // What the session calls outside itself. ForModule(): that hub module (which outlives the
  // session) and the real connection. Tests replace the hub calls and, with emit and open,
  // the connection (no Socket.IO client is then used).
  struct Hooks {
    std::function<bool(const std::string& token, bool client)> hub_login;
    std::function<void()> hub_close;
    std::function<bool(const std::string& request_id, const std::string& user_id, const std::string& node_id)>
        hub_connect;
    std::function<bool()> hub_disconnect_all;
    std::function<int(hubmodule::HubEventHandler)> subscribe_hub_events;
    std::function<void(int)> unsubscribe;
    std::function<void(const std::string& event, const sio::message::ptr& object)> emit;  // replaces the socket
    std::function<bool()> open;  // with emit: whether the connection counts as open
    unsigned reconnect_attempts = 0;  // 0 unlimited
    unsigned reconnect_delay = 1500, reconnect_delay_max = 5000;
    static Hooks ForModule(hubmodule::HubModule& module);
  };

  using PendingConnect = ChatState::PendingConnect;
  using AnsweredChoice = ChatState::AnsweredChoice;
  using LoginContext = ChatState::LoginContext;

  explicit Impl(Hooks hooks);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // ---- public operations (Session) ----
  bool IsConnected();
  bool Startup(const std::string& token, const std::string& request_id, const std::string& client_id,
               const std::string& client_node_id, bool quick);
  bool Relogin(const std::string& request_id, const std::string& client_id, const std::string& client_node_id,
               bool quick);
  void Logout(bool async);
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
  bool DeleteMessages(const std::vector<std::string>& message_ids);
  bool AnswerRemoteRequest(const std::string& operator_id, bool enable);
  std::set<std::string> GetNodeOperators(const std::string& node_id, int32_t state);
  bool HostControlAllowed();
  bool HostControlAllowedFor(const std::string& peer_node);
  size_t GetUserNodeCount(const std::string& user_id);
  std::set<std::string> GetOnlineNodes(const std::string& user_id);
  void SendRootRequest(const std::string& node_id);
  void DenyRootAccess();
  void AnswerRootRequest(bool enable);

  // ---- the login chain and the connection ----
  bool Login(const std::string& token, const std::string& own_node_id, const std::string& request_id,
             const std::string& client_id, const std::string& client_node_id, bool quick);
  void OnHubEvent(const std::string& code, const std::string& node_id);
  void OnOpen(const LoginContext& ctx);
  std::string MakeTag();
  void LogMessage(const sio::message::ptr& object, bool received);
  // The wrapper of every event: log, drop without an open connection, result code, handler.
  void Dispatch(const LoginContext& ctx, const std::string& event, const sio::message::ptr& data);
  // The context a Login at this moment would give its handlers (tests).
  LoginContext CurrentContext();

  // ---- records (tests): the state's, under the mutex, then its effects ----
  void OnNodeInfo(const sio::message::ptr& node, const sio::message::ptr& reply);
  void ApplyOperatorStatuses(const std::string& owner, const std::string& node_id, const sio::message::ptr& statuses);

  // ---- snapshots (tests) ----
  std::map<std::string, ChatNodeRecord> Nodes();
  std::map<std::string, ChatUserRecord> Users();
  std::map<std::string, PendingConnect> PendingConnects();
  std::vector<AnsweredChoice> AnsweredChoices();
  std::vector<std::string> QueuedTexts();
  std::string RequestId();
  void SetQuick(bool quick);

 private:
  bool OperatorAllowedHereLocked(const ChatNodeRecord& own, const std::string& op) const;
  using ObjPtr = std::shared_ptr<sio::object_message>;
  using Via = effects::Send::Via;
  static ObjPtr NewObject();
  bool IsOpen();
  sio::socket::ptr CurrentSocket();
  // Puts "_" and "_t" (unless present), logs and emits; false when there is no connection
  // to send it on.
  bool Send(Via via, const std::string& event, const ObjPtr& object);
  void Emit(const sio::socket::ptr& socket, const std::string& event, const sio::message::ptr& object);
  void SetStatusUnlessAway(const std::string& client_id, const char* status);

  // Does what the state asked for, in order; called without the mutex.
  void Run(const Effects& effects);
  struct EffectRunner;

  Hooks hooks_;
  const std::string tag_prefix_;
  sio::client client_;
  sio::socket::ptr current_socket_;
  std::string token_;
  int hub_listener_ = -1;
  ChatState state_;  // under mutex_
  std::atomic<uint64_t> tag_counter_{0};
  std::mutex mutex_;
  std::chrono::steady_clock::time_point login_time_;
};

}  // namespace kelmark::vn2::chat
