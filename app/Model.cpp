/*
 * Keeps the tables behind the UI and fills them from the chat session on request. The update()
 * methods ask VNSessionInfo::Get() for the present facts; nothing here refreshes an entry later by
 * itself. The add methods return the existing entry for a known id and make one otherwise. User
 * records reach a chat through addUserInfo, which stores the record and then passes it on. The
 * Model methods below share one non-recursive mutex, so none may call another while holding it.
 */
#include "app/Model.h"

#include <algorithm>

#include "app/SessionInfo.h"
#include "app/VNChat.h"

Monitor::Monitor(int64_t monitorId, std::string nodeId, std::string userId)
    : monitorId(monitorId), nodeId(std::move(nodeId)), userId(std::move(userId)) {}

void Monitor::update() {
  VNNodeDisplay display;
  // Without this return, a display the session does not know would replace a known size with the 0
  // x 0 of the default record.
  if (!VNSessionInfo::Get()->NodeDisplay(nodeId, monitorId, display)) return;
  monitorName = display.name;
  width = display.width;
  height = display.height;
}

Node::Node(std::string nodeId, std::string userId) : nodeId(std::move(nodeId)), userId(std::move(userId)) {}

// The tests run in order of preference, so the order of the input does not matter: {"tunnel",
// "direct"} gives "[DT] ".
std::optional<std::string> VNRouteTag(const std::vector<std::string>& types) {
  auto has = [&](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  if (has("direct-quic")) return "[DQ] ";
  if (has("direct")) return "[DT] ";
  if (has("natt-quic")) return "[NQ] ";
  if (has("tunnel")) return "[T] ";
  return std::nullopt;
}

void Node::update() {
  auto session = VNSessionInfo::Get();
  VNNodeInfo info;
  if (session->NodeInfo(nodeId, info)) {
    if (!info.name.empty()) nodeName = info.name;
    if (!info.system.empty()) systemVersion = info.system;
  }
  // Assigned even when there is no tag, unlike the two fields above: a node left without a channel
  // of a known type loses its old tag.
  link = VNRouteTag(session->ChannelTypes(nodeId));
}

std::shared_ptr<Monitor> Node::addMonitorWithId(int64_t monitorId) {
  // operator[] puts a null pointer under a new id, which tells a first request from a repeat. A
  // repeat gets the same object back without another update().
  auto& slot = monitors_[monitorId];
  if (!slot) {
    auto monitor = std::make_shared<Monitor>(monitorId, nodeId, userId);
    monitor->update();
    slot = monitor;
  }
  return slot;
}

void Node::removeMonitorWithId(int64_t monitorId) { monitors_.erase(monitorId); }

std::shared_ptr<Monitor> Node::monitorWithId(int64_t monitorId) const {
  auto it = monitors_.find(monitorId);
  return it == monitors_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Monitor>> Node::monitors() const {
  std::vector<std::shared_ptr<Monitor>> out;
  for (const auto& [id, m] : monitors_) out.push_back(m);
  return out;
}

User::User(std::string userId) : userId(std::move(userId)) {}

void User::update() {
  std::string name;
  if (VNSessionInfo::Get()->UserName(userId, name) && !name.empty()) userName = name;
}

std::shared_ptr<Node> User::addNodeWithId(const std::string& nodeId) {
  auto& slot = nodes_[nodeId];
  if (!slot) {
    auto node = std::make_shared<Node>(nodeId, userId);
    node->update();
    slot = node;
  }
  return slot;
}

void User::removeNodeWithId(const std::string& nodeId) { nodes_.erase(nodeId); }

std::shared_ptr<Node> User::nodeWithId(const std::string& nodeId) const {
  auto it = nodes_.find(nodeId);
  return it == nodes_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Node>> User::nodes() const {
  std::vector<std::shared_ptr<Node>> out;
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

std::shared_ptr<VNChat> Model::chatForUser(const std::string& userId) {
  std::lock_guard lock(mutex_);
  auto& chat = chats_[userId];
  // weak_from_this() yields a usable context only while a shared_ptr owns the model. The
  // constructor runs under the lock, so it must not call back into a locking method of this model.
  if (!chat) chat = std::make_shared<VNChat>(weak_from_this());
  return chat;
}

std::shared_ptr<VNChatUserInfo> Model::userInfo() {
  std::lock_guard lock(mutex_);
  // The map is sorted by user id, so among several parent records the lowest id wins, as it does
  // in the fallback below.
  for (const auto& [id, info] : userInfo_)
    if (info->parent) return info;
  return userInfo_.empty() ? nullptr : userInfo_.begin()->second;
}

std::shared_ptr<VNChatUserInfo> Model::userInfo(const std::string& userId) {
  std::lock_guard lock(mutex_);
  auto it = userInfo_.find(userId);
  return it == userInfo_.end() ? nullptr : it->second;
}

void Model::addUserInfo(const std::string& userId, const std::string& name, const std::string& company,
                        const std::string& peerId, bool parent) {
  auto info = std::make_shared<VNChatUserInfo>(userId, name, company, parent);
  {
    // The lock must end with this block: chatForUser takes the same mutex and would deadlock
    // inside it.
    std::lock_guard lock(mutex_);
    userInfo_[userId] = info;
  }
  chatForUser(peerId)->updateUser(info);
}

void Model::updateUserInfo(const std::string& userId, const std::optional<std::string>& name,
                           const std::optional<QImage>& avatar, const std::optional<std::string>& company,
                           const std::optional<QImage>& logo) {
  std::lock_guard lock(mutex_);
  auto it = userInfo_.find(userId);
  if (it == userInfo_.end()) return;
  // Edits the shared record in place, so holders of the pointer see the change. A given but empty
  // string still overwrites.
  VNChatUserInfo& info = *it->second;
  if (name) info.name = *name;
  if (avatar) info.avatar = *avatar;
  if (company) info.company = *company;
  if (logo) info.logo = *logo;
}

void Model::reset() {
  std::lock_guard lock(mutex_);
  chats_.clear();
  users_.clear();
}

std::vector<std::shared_ptr<User>> Model::users() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<User>> out;
  for (const auto& [id, u] : users_) out.push_back(u);
  return out;
}

std::shared_ptr<User> Model::addUserWithId(const std::string& userId) {
  std::lock_guard lock(mutex_);
  auto& user = users_[userId];
  // Unlike addNodeWithId, this does not call update(): userName stays unset until the caller does.
  if (!user) user = std::make_shared<User>(userId);
  return user;
}

void Model::removeUserWithId(const std::string& userId) {
  std::lock_guard lock(mutex_);
  users_.erase(userId);
}

std::shared_ptr<User> Model::userWithId(const std::string& userId) {
  std::lock_guard lock(mutex_);
  auto it = users_.find(userId);
  return it == users_.end() ? nullptr : it->second;
}
