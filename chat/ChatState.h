#pragma once
// The chat session's state apart from its connection: the login parameters and the
// records (users, nodes, operators' states, pending connects, queued pieces, history) as
// the chat server's events change them. Each event goes in decoded (its type and message)
// and what the session must do comes out as a list of effects, in order: what to send,
// what to tell the UI, what to ask of the hub. No connection, UI or hub calls here (log
// lines only), no locks, no clock.
//
// Threads: not thread-safe; the session calls it under its mutex and runs the effects
// after releasing it. Ownership: the session owns the state; effects own their messages.
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <json/value.h>

#include "chat/ChatEvents.h"
#include "chat/ChatRecords.h"
#include "deps/socketio/sio_message.h"

namespace kelmark::vn2::chat {

namespace effects {
// Sends an event; only on an open connection, or (kept) on the last one ever opened.
struct Send {
  enum class Via { Open, Kept } via;
  std::string event;
  std::shared_ptr<sio::object_message> object;
};
// Sends a queued chat piece again as it is.
struct Resend {
  sio::message::ptr piece;
};
// The UI's chat status; with unlessAway, not while the chat is away.
struct SetStatus {
  std::string client_id, status;
  bool unlessAway = false;
};
struct AddUserInfo {
  std::string chat_client_id, user_id, name, avatar, company, logo;
  bool parent = false;
};
struct ResetChatModel {};
struct DeleteChatMessage {
  std::string client_id, message_id;
};
struct RefreshChat {
  std::string client_id;
};
struct AddChatMessage {
  std::string client_id;
  Json::Value record;
};
struct SetChatHistory {
  std::string client_id, status;
  Json::Value records;
};
struct HubConnect {
  std::string request_id, user_id, node_id;
};
struct HubClose {};
struct HubDisconnectAll {};
// Closes the connection without waiting, as the session's Logout(true).
struct Logout {};
// Ends the support session, as the session's EndSession.
struct EndSession {};
// Keeps the code of a failed login in the settings.
struct LoginError {
  std::string code;
};
}  // namespace effects

using Effect = std::variant<effects::Send, effects::Resend, effects::SetStatus, effects::AddUserInfo,
                            effects::ResetChatModel, effects::DeleteChatMessage, effects::RefreshChat,
                            effects::AddChatMessage, effects::SetChatHistory, effects::HubConnect,
                            effects::HubClose, effects::HubDisconnectAll, effects::Logout, effects::EndSession,
                            effects::LoginError>;
using Effects = std::vector<Effect>;

class ChatState {
 public:
  using ObjPtr = std::shared_ptr<sio::object_message>;
  struct PendingConnect {
    std::string request_id, user_id, node_id;
  };
  struct AnsweredChoice {
    std::string request_id, tag;
  };
  // What the handlers of one login hold.
  struct LoginContext {
    std::string client_id, request_id, client_node_id, own_node_id;
  };

  // The result code of a message ("_e"), as text.
  static std::string ResultCode(const sio::sio_map_t& members);
  // One event of the server with its message.
  Effects Handle(const LoginContext& ctx, const ChatEvent& event, const sio::message::ptr& data);

  // Records of one node's or one operator's message (also called by the session and tests).
  void OnNodeInfo(const sio::message::ptr& node, const sio::message::ptr& reply, Effects& out);
  void ApplyOperatorStatuses(const std::string& owner, const std::string& node_id,
                             const sio::message::ptr& statuses, Effects& out);
  void ProcessHistory(const std::string& client_id, const std::vector<sio::message::ptr>& list, Effects& out);
  void AddUserInfoFromMessage(const std::string& chat_client_id, const std::string& company, const std::string& logo,
                              const sio::message::ptr& user, Effects& out);
  // The client the chat's pieces go to: the chat client, else the own user.
  std::string PieceClientId() const { return client_id.empty() ? own_user_id : client_id; }

  // The chat server names the users, the nodes and each node's operators: at most these many
  // of each are kept (the own node always), so a server that floods names fills no memory.
  static constexpr size_t kMaxUsers = 4096, kMaxNodes = 4096, kMaxNodeOperators = 256;

  std::string own_user_id, own_node_id, request_id, client_id, client_node_id;
  bool quick = false;
  std::map<std::string, PendingConnect> pending;
  std::vector<AnsweredChoice> answered;
  std::map<std::string, ChatUserRecord> users;
  std::map<std::string, ChatNodeRecord> nodes;
  // Operators denied here whose "allowed" or "rc" the chat server has not yet taken back.
  std::set<std::string> denied;
  // Operators the person here allowed (the request banner's Allow) since the chat server last
  // took their control back: the server's "allowed" alone opens nothing on this computer.
  std::set<std::string> granted;
  std::deque<ObjPtr> queue;
  std::vector<sio::message::ptr> history;

 private:
  struct EventHandler;
  void OnHello(const LoginContext& ctx, const sio::sio_map_t& m, const std::string& code,
               const sio::message::ptr& data, Effects& out);
  void OnClientInfo(const LoginContext& ctx, const sio::sio_map_t& m, const sio::message::ptr& data, Effects& out);
  void OnHistory(const sio::sio_map_t& m, bool error, Effects& out);
  void OnNewMessage(const LoginContext& ctx, const sio::sio_map_t& m, const sio::message::ptr& data, Effects& out);
  void OnRemoteRequest(const sio::sio_map_t& m, Effects& out);
  void OnRemoteRequestChoice(const sio::sio_map_t& m, Effects& out);
  void OnSessionStatus(const LoginContext& ctx, const sio::sio_map_t& m, Effects& out);
  void RequestHistory(Effects& out);
  void AutoRemoteRequest(ChatNodeRecord& node, Effects& out);
  // The record of a node or a user, made when missing; nullptr (false) when the table is full.
  ChatNodeRecord* Node(const std::string& node_id);
  bool KeepUser(const std::string& user_id, const std::string& name);
  bool nodesFullTold_ = false, usersFullTold_ = false;  // the log says a table is full once
};

}  // namespace kelmark::vn2::chat
