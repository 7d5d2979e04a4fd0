#pragma once
// The session-to-UI bridge: moves what the chat session learns into the UI model and the
// per-client chat timeline, and asks the window to refresh with reload flags (1 users and
// chat list, 2 session status, 4 chat messages, bit 31 the user's attention). Statuses and
// model resets act on the calling thread; timeline and user-information changes, and
// every reload, run on the main queue in call order. Avatars and logos are downloaded by
// one worker (PictureFetcher) and handed to the main queue as bytes.
//
// The chat layer knows no windows: the bridge reaches the model, the timelines, the main
// queue and the reload through UiShell, which the shell implements and registers.
//
// Threads: every UiBridge call from any thread. Ownership: the bridge owns its fetcher and
// shares the shell; the fetcher's last callbacks may post to the main queue after the
// bridge is gone (they capture the shell, not the bridge).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "chat/PictureFetcher.h"
#include "chat/UiBridge.h"

namespace kelmark::vn2::chat {

// Reload flag bits.
enum : uint32_t { kReloadUsers = 1, kReloadStatus = 2, kReloadMessages = 4, kReloadAttention = 0x80000000u };

class UiShell {
 public:
  virtual ~UiShell() = default;

  // ---- any thread (the model and a chat's status lock themselves) ----
  // The client's chat is made with the empty status when missing.
  virtual void SetChatStatus(const std::string& clientId, const std::string& status) = 0;
  virtual std::string ChatStatus(const std::string& clientId) = 0;
  virtual void ResetModel() = 0;
  // Looks the chat up and sets its status now; returns the main-queue step that replaces
  // that chat's timeline with the history (an array).
  virtual std::function<void()> PrepareHistory(const std::string& clientId, const std::string& status,
                                               const Json::Value& history) = 0;
  // Queues work for the main thread, in call order.
  virtual void PostMain(std::function<void()> work) = 0;

  // ---- main thread ----
  // Adds or replaces the record's row; true when the row asks for the user's attention (a
  // message of the remote user, or a request concerning this computer).
  virtual bool AddMessage(const std::string& clientId, const Json::Value& record) = 0;
  virtual void DeleteMessage(const std::string& clientId, const std::string& messageId) = 0;
  virtual void EnsureChat(const std::string& clientId) = 0;
  virtual void AddUserInfo(const std::string& userId, const std::string& name, const std::string& company,
                           const std::string& peerId, bool parent) = 0;
  // Downloaded picture bytes (empty: none); the shell decodes them.
  virtual void SetPictures(const std::string& userId, const std::string& avatar, const std::string& logo) = 0;
  virtual void Reload(uint32_t flags) = 0;
};

class SessionUiBridge : public UiBridge {
 public:
  static std::shared_ptr<SessionUiBridge> Create(std::shared_ptr<UiShell> shell,
                                                 PictureFetcher::Options pictures = {});

  int GetChatStatus(const std::string& client_id) override;
  void SetChatStatus(const std::string& client_id, const std::string& status) override;
  void ResetChatModel() override;
  void SetChatHistory(const std::string& client_id, const std::string& status, const Json::Value& history) override;
  void AddChatMessage(const std::string& client_id, const Json::Value& record) override;
  void DeleteChatMessage(const std::string& client_id, const std::string& message_id) override;
  void RefreshChat(const std::string& client_id) override;
  void AddUserInfo(const std::string& peer_id, const std::string& user_id, const std::string& name,
                   const std::string& avatar_url, const std::string& company_name,
                   const std::string& company_logo_url, bool parent) override;

 private:
  SessionUiBridge(std::shared_ptr<UiShell> shell, PictureFetcher::Options pictures);
  void Post(std::function<void(UiShell&)> step, uint32_t flags);

  std::shared_ptr<UiShell> shell_;
  std::unique_ptr<PictureFetcher> fetcher_;
};

}  // namespace kelmark::vn2::chat
