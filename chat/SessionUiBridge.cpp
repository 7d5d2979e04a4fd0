/*
 * Carries the session's calls over to the UI shell in two ways. Status changes and model resets
 * take effect on the calling thread and only queue a reload; timeline and user changes are queued
 * themselves, each with its reload in the same main-queue step, so the window refreshes after the
 * change it shows. Pictures take a longer route: the fetcher downloads them, and its callback
 * posts the bytes to the same queue.
 */
#include "chat/SessionUiBridge.h"

namespace kelmark::vn2::chat {

std::shared_ptr<SessionUiBridge> SessionUiBridge::Create(std::shared_ptr<UiShell> shell,
                                                         PictureFetcher::Options pictures) {
  return std::shared_ptr<SessionUiBridge>(new SessionUiBridge(std::move(shell), std::move(pictures)));
}

SessionUiBridge::SessionUiBridge(std::shared_ptr<UiShell> shell, PictureFetcher::Options pictures)
    : shell_(std::move(shell)) {
  // Held weakly, so a slow download does not keep the shell alive. Once locked, the posted step
  // holds a strong reference until it has run.
  std::weak_ptr<UiShell> weak = shell_;
  fetcher_ = PictureFetcher::Create(std::move(pictures), [weak](const std::string& user, const std::string& avatar,
                                                                const std::string& logo) {
    auto shell = weak.lock();
    if (!shell) return;
    shell->PostMain([shell, user, avatar, logo] {
      shell->SetPictures(user, avatar, logo);
      shell->Reload(0);
    });
  });
}

// The closure copies the shell pointer instead of capturing this, so it can still run after the
// bridge is destroyed. A null step queues just the reload.
void SessionUiBridge::Post(std::function<void(UiShell&)> step, uint32_t flags) {
  auto shell = shell_;
  shell->PostMain([shell, step = std::move(step), flags] {
    if (step) step(*shell);
    shell->Reload(flags);
  });
}

int SessionUiBridge::GetChatStatus(const std::string& client_id) {
  return ChatStatusIndex(shell_->ChatStatus(client_id));
}

void SessionUiBridge::SetChatStatus(const std::string& client_id, const std::string& status) {
  shell_->SetChatStatus(client_id, status);
  Post(nullptr, kReloadStatus);
}

void SessionUiBridge::ResetChatModel() {
  shell_->ResetModel();
  Post(nullptr, kReloadStatus);
}

void SessionUiBridge::SetChatHistory(const std::string& client_id, const std::string& status,
                                     const Json::Value& history) {
  if (!history.isArray()) return;  // nothing at all changes
  // The status changes now, while the returned step replaces the timeline later. Messages added
  // after this call queue behind that step, so the replacement does not wipe them out.
  auto replace = shell_->PrepareHistory(client_id, status, history);
  Post([replace = std::move(replace)](UiShell&) {
    if (replace) replace();
  }, kReloadUsers | kReloadStatus);
}

void SessionUiBridge::AddChatMessage(const std::string& client_id, const Json::Value& record) {
  auto shell = shell_;
  shell->PostMain([shell, client_id, record] {
    // Whether to ask for attention is known only after the row is added, so Post, which takes its
    // flags beforehand, does not fit. A row that asks for it gives 4 | 0x80000000 = 0x80000004.
    bool attention = shell->AddMessage(client_id, record);
    shell->Reload(kReloadMessages | (attention ? uint32_t(kReloadAttention) : 0u));
  });
}

void SessionUiBridge::DeleteChatMessage(const std::string& client_id, const std::string& message_id) {
  Post([client_id, message_id](UiShell& s) { s.DeleteMessage(client_id, message_id); }, kReloadUsers);
}

void SessionUiBridge::RefreshChat(const std::string& client_id) {
  Post([client_id](UiShell& s) { s.EnsureChat(client_id); }, kReloadStatus);
}

void SessionUiBridge::AddUserInfo(const std::string& peer_id, const std::string& user_id, const std::string& name,
                                  const std::string& avatar_url, const std::string& company_name,
                                  const std::string& company_logo_url, bool parent) {
  if (!avatar_url.empty() || !company_logo_url.empty()) fetcher_->Fetch(user_id, avatar_url, company_logo_url);
  Post([=](UiShell& s) {
    if (!user_id.empty()) s.AddUserInfo(user_id, name, company_name, peer_id, parent);
  }, kReloadUsers);
}


}  // namespace kelmark::vn2::chat
