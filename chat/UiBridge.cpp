/*
 * Keeps the one registered UI bridge behind a mutex and turns status names into numbers. Callers
 * of GetUiBridge get a shared reference in every case, since a do-nothing bridge takes the place
 * of a missing one, so they need no null check.
 */
#include "chat/UiBridge.h"

#include <array>
#include <mutex>

namespace kelmark::vn2::chat {
namespace {

// The order must match ChatStatus, because the array position is the number returned: "rc" is at
// 4, as ChatStatus::Rc is.
constexpr std::array<const char*, 10> kNames = {"idle",    "connecting", "handshake", "ready",     "rc",
                                                 "away",    "offline",    "deleted",   "cant_chat", "wrong_proto"};

class NoBridge final : public UiBridge {
 public:
  int GetChatStatus(const std::string&) override { return 0; }
  void SetChatStatus(const std::string&, const std::string&) override {}
  void ResetChatModel() override {}
  void SetChatHistory(const std::string&, const std::string&, const Json::Value&) override {}
  void AddChatMessage(const std::string&, const Json::Value&) override {}
  void DeleteChatMessage(const std::string&, const std::string&) override {}
  void RefreshChat(const std::string&) override {}
  void AddUserInfo(const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
                   const std::string&, bool) override {}
};

// A static inside a function is built on first use, so registration works even during another
// unit's static initialisation.
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<UiBridge>& Registered() {
  static std::shared_ptr<UiBridge> bridge;
  return bridge;
}

}  // namespace

int ChatStatusIndex(const std::string& name) {
  for (size_t i = 0; i < kNames.size(); ++i)
    if (name == kNames[i]) return static_cast<int>(i);
  return 0;
}

void SetUiBridge(std::shared_ptr<UiBridge> bridge) {
  std::lock_guard<std::mutex> lock(RegistryMutex());
  Registered() = std::move(bridge);
}

std::shared_ptr<UiBridge> GetUiBridge() {
  // Returned by value: a caller's copy keeps its bridge alive even if SetUiBridge replaces it in
  // the middle of a call.
  static const auto none = std::make_shared<NoBridge>();
  std::lock_guard<std::mutex> lock(RegistryMutex());
  return Registered() ? Registered() : none;
}

}  // namespace kelmark::vn2::chat
