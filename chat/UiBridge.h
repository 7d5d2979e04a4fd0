#pragma once
// What the chat session tells the user interface, as the eight calls of the session-to-UI
// bridge. The shell registers its bridge once at start-up (SetUiBridge); until then, and
// after SetUiBridge(nullptr), a bridge that does nothing stands in (chat statuses read 0).
//
// Threads: every call may come from any thread: the Socket.IO network thread (every chat
// listener), the hub module's thread (the login-result path) and the main thread (the
// launch link). An implementation moves timeline and user-information work to the main
// queue itself; GetChatStatus and SetChatStatus act on the calling thread. The session
// holds no lock of its own while it calls the bridge; still, a bridge must never call back
// into the session.
//
// Ownership: the registry keeps the registered bridge alive (shared pointer); the session
// takes a new reference for every call, so replacing the bridge is safe at any time.
#include <json/value.h>

#include <memory>
#include <string>

namespace kelmark::vn2::chat {

// The state of one chat as the UI shows it. The names in this order, numbered 0 to 9.
enum class ChatStatus : int {
  Idle = 0, Connecting, Handshake, Ready, Rc, Away, Offline, Deleted, CantChat, WrongProto
};
// The position of the name in "idle", "connecting", "handshake", "ready", "rc", "away",
// "offline", "deleted", "cant_chat", "wrong_proto"; 0 for any other text, the empty text
// included.
int ChatStatusIndex(const std::string& name);

class UiBridge {
 public:
  virtual ~UiBridge() = default;

  // The ChatStatus number of the client's chat (a chat made on first use reads 0).
  virtual int GetChatStatus(const std::string& client_id) = 0;
  virtual void SetChatStatus(const std::string& client_id, const std::string& status) = 0;
  // Drops the chats and users of the UI model (user information stays).
  virtual void ResetChatModel() = 0;
  // A whole history: an array of chat message records, oldest first. Anything but an
  // array changes nothing.
  virtual void SetChatHistory(const std::string& client_id, const std::string& status, const Json::Value& history) = 0;
  // One chat message record (a JSON object).
  virtual void AddChatMessage(const std::string& client_id, const Json::Value& record) = 0;
  virtual void DeleteChatMessage(const std::string& client_id, const std::string& message_id) = 0;
  // Something of the client's chat changed that the window shows (permissions, requests).
  virtual void RefreshChat(const std::string& client_id) = 0;
  // User information; an empty user id only asks the UI to reload its users.
  virtual void AddUserInfo(const std::string& peer_id, const std::string& user_id, const std::string& name,
                           const std::string& avatar_url, const std::string& company_name,
                           const std::string& company_logo_url, bool parent) = 0;
};

// Registers the bridge the session calls (the shell at start-up, tests with a fake); any
// thread.
void SetUiBridge(std::shared_ptr<UiBridge> bridge);
// The registered bridge, or the one that does nothing; never empty.
std::shared_ptr<UiBridge> GetUiBridge();

}  // namespace kelmark::vn2::chat
