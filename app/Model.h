#pragma once
// The UI model: one chat timeline per client, the user information of the people in the
// chats, and the tree of users, their computers (Node) and those computers' screens
// (Monitor).
//
// Threads: Model takes its lock in every method, so the session bridge may use it from
// the chat session's network thread while the main thread reads it. It hands out shared
// pointers and copies of its tables: a reset on another thread frees nothing a caller
// still holds. User, Node and Monitor are used on the main thread only (their tables and
// fields have no lock). Ownership: main() makes the program's model and hands it to its
// shell; it lives until exit (a test makes models of its own). Held by a shared pointer: the
// chats it makes, and their rows, refer to it as their context without owning it. A
// Monitor refers to its remote-screen window without owning it (a deleted window reads as
// none).
#include <QImage>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/VNChatContext.h"
#include "rdc/viewer/RDCWindow.h"

class VNChat;

class Monitor {
 public:
  Monitor(int64_t monitorId, std::string nodeId, std::string userId);

  // Name and size from the chat session's display record; unchanged when it has none.
  void update();

  int64_t monitorId;
  std::string nodeId, userId;
  std::optional<std::string> monitorName;
  int64_t index = 0;
  int64_t width = 0, height = 0;
  std::optional<std::string> errorCode;
  QPointer<RDCWindow> window;
};

class Node {
 public:
  Node(std::string nodeId, std::string userId);

  // Name and system text from the chat session (empty answers change nothing) and the
  // route tag of the node's channels.
  void update();

  // The monitor of that id; a new one is made with this node's ids and updated once.
  std::shared_ptr<Monitor> addMonitorWithId(int64_t monitorId);
  void removeMonitorWithId(int64_t monitorId);
  std::shared_ptr<Monitor> monitorWithId(int64_t monitorId) const;
  // In ascending id order.
  std::vector<std::shared_ptr<Monitor>> monitors() const;

  std::string nodeId, userId;
  std::optional<std::string> nodeName;
  std::optional<std::string> link;  // route tag, e.g. "[DT] "
  std::optional<std::string> systemVersion;

 private:
  std::map<int64_t, std::shared_ptr<Monitor>> monitors_;
};

class User {
 public:
  explicit User(std::string userId);

  // The user name from the chat session when it knows a non-empty one.
  void update();

  std::shared_ptr<Node> addNodeWithId(const std::string& nodeId);
  void removeNodeWithId(const std::string& nodeId);
  std::shared_ptr<Node> nodeWithId(const std::string& nodeId) const;
  // In ascending id order.
  std::vector<std::shared_ptr<Node>> nodes() const;

  std::string userId;
  std::optional<std::string> userName;

 private:
  std::map<std::string, std::shared_ptr<Node>> nodes_;
};

// The route tag of a channel group with these channel types: "[DQ] ", "[DT] ", "[NQ] ",
// "[T] " by preference, none when no known type is present.
std::optional<std::string> VNRouteTag(const std::vector<std::string>& channelTypes);

class Model final : public VNChatContext, public std::enable_shared_from_this<Model> {
 public:
  // The chat of the user id, made with the empty status when missing; this model is its
  // context.
  std::shared_ptr<VNChat> chatForUser(const std::string& userId = {});

  // The first record with the parent flag, else any record, else null.
  std::shared_ptr<VNChatUserInfo> userInfo();
  std::shared_ptr<VNChatUserInfo> userInfo(const std::string& userId) override;
  // Stores a new record for the user id (replacing an earlier one), then tells the chat
  // of the peer id about it.
  void addUserInfo(const std::string& userId, const std::string& name, const std::string& company,
                   const std::string& peerId, bool parent);
  // Replaces the given fields of an existing record; absent values leave fields as they are;
  // an id without a record is ignored.
  void updateUserInfo(const std::string& userId, const std::optional<std::string>& name,
                      const std::optional<QImage>& avatar, const std::optional<std::string>& company,
                      const std::optional<QImage>& logo);

  // Drops the chats and the users; the user information stays.
  void reset();

  // How the session's chat rows read: a quick-connect session's texts, a demo session's.
  // Set by the shell that fills the model before it starts a session; read by the chats'
  // rows on any thread.
  void setSessionModes(bool quick, bool demo) {
    quickMode_ = quick;
    demoMode_ = demo;
  }
  bool quickMode() const override { return quickMode_; }
  bool demoMode() const override { return demoMode_; }

  // In ascending id order.
  std::vector<std::shared_ptr<User>> users();
  std::shared_ptr<User> addUserWithId(const std::string& userId);
  void removeUserWithId(const std::string& userId);
  std::shared_ptr<User> userWithId(const std::string& userId);

 private:
  std::atomic<bool> quickMode_{false}, demoMode_{false};
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<VNChat>> chats_;
  std::map<std::string, std::shared_ptr<VNChatUserInfo>> userInfo_;
  std::map<std::string, std::shared_ptr<User>> users_;
};
