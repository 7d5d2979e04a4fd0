/*
 * Turns the chat bridge's calls into changes of the UI model and its chats, finding the chat by
 * client id. Text and status go straight to the chat, pictures are decoded first, and window
 * reloads go to the callback given at construction. History is replaced in two parts: the status
 * at once, the messages by a step the caller runs later. Install ties a new shell to a bridge and
 * registers that bridge and the session info.
 */
#include "app/ChatUiShell.h"

#include <QBuffer>
#include <QImageReader>

#include "app/Model.h"
#include "app/SessionInfo.h"
#include "app/VNChat.h"
#include "platform/ui/MainQueue.h"
#include "platform/ui/ThreadCheck.h"

namespace {

std::optional<QImage> Decode(const std::string& bytes) {
  if (bytes.empty()) return std::nullopt;
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  QSize size = reader.size();
  // The size is asked for before any pixels are decoded, so an oversized picture costs no pixel
  // memory; 2048 by 2048 passes, 2049 by 10 does not, and a picture whose size cannot be told is
  // refused.
  if (!size.isValid() || size.width() > ChatUiShell::kMaxPictureSide || size.height() > ChatUiShell::kMaxPictureSide)
    return std::nullopt;
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

}  // namespace

ChatUiShell::ChatUiShell(std::shared_ptr<Model> model, std::function<void(uint32_t)> reload)
    : model_(std::move(model)), reload_(std::move(reload)) {}

void ChatUiShell::SetChatStatus(const std::string& clientId, const std::string& status) {
  model_->chatForUser(clientId)->setStatus(status);
}

std::string ChatUiShell::ChatStatus(const std::string& clientId) { return model_->chatForUser(clientId)->status(); }

void ChatUiShell::ResetModel() { model_->reset(); }

std::function<void()> ChatUiShell::PrepareHistory(const std::string& clientId, const std::string& status,
                                                  const Json::Value& history) {
  auto chat = model_->chatForUser(clientId);
  chat->setStatus(status);
  // The step holds its own copy of the history and the chat found now, so it needs neither the
  // caller's references nor a second lookup. Old messages are cleared before the new ones are set
  // and saved.
  return [chat, history] {
    chat->clearMessages();
    chat->setHistory(history);
    chat->saveHistory();
  };
}

void ChatUiShell::PostMain(std::function<void()> work) { platform::ui::MainQueue::Post(std::move(work)); }

bool ChatUiShell::AddMessage(const std::string& clientId, const Json::Value& record) {
  VN_CHECK_MAIN_THREAD();
  auto chat = model_->chatForUser(clientId);
  VNChatItemPtr item = chat->updateMessageFromJson(record);
  chat->saveHistory();
  // True for a message from someone else or a request marked local; a null or other item falls
  // through both casts to false.
  if (auto m = std::dynamic_pointer_cast<VNChatItemMessage>(item)) return !m->isMyMessage();
  if (auto r = std::dynamic_pointer_cast<VNChatItemRequest>(item)) return r->local();
  return false;
}

void ChatUiShell::DeleteMessage(const std::string& clientId, const std::string& messageId) {
  VN_CHECK_MAIN_THREAD();
  model_->chatForUser(clientId)->deleteMessage(messageId);
}

void ChatUiShell::EnsureChat(const std::string& clientId) { model_->chatForUser(clientId); }

void ChatUiShell::AddUserInfo(const std::string& userId, const std::string& name, const std::string& company,
                              const std::string& peerId, bool parent) {
  model_->addUserInfo(userId, name, company, peerId, parent);
}

void ChatUiShell::SetPictures(const std::string& userId, const std::string& avatar, const std::string& logo) {
  VN_CHECK_MAIN_THREAD();
  // An empty optional carries no new value, so an avatar that fails to decode does not hold back
  // the logo.
  model_->updateUserInfo(userId, std::nullopt, Decode(avatar), std::nullopt, Decode(logo));
}

void ChatUiShell::Reload(uint32_t flags) {
  VN_CHECK_MAIN_THREAD();
  if (reload_) reload_(flags);
}

std::shared_ptr<kelmark::vn2::chat::SessionUiBridge> ChatUiShell::Install(
    std::shared_ptr<Model> model, kelmark::vn2::chat::Session& session, kelmark::vn2::hubmodule::HubModule& hub,
    std::function<void(uint32_t)> reload, kelmark::vn2::chat::PictureFetcher::Options pictures) {
  auto bridge = kelmark::vn2::chat::SessionUiBridge::Create(
      std::make_shared<ChatUiShell>(std::move(model), std::move(reload)), std::move(pictures));
  kelmark::vn2::chat::SetUiBridge(bridge);
  VNSessionInfo::Set(VNSessionInfo::CreateForChatSession(session, hub));
  return bridge;
}
