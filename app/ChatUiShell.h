#pragma once
// The shell's side of the session-to-UI bridge: the UI model, the chat timelines, the main
// queue and the window reload, as the bridge in chat/ reaches them. Downloaded pictures
// are decoded here, on the main thread, with a size limit; data that is not a picture
// leaves the field as it was.
//
// Threads: as chat::UiShell says. Ownership: shared by the bridge and its download worker.
#include <cstdint>
#include <functional>
#include <memory>

#include "chat/SessionUiBridge.h"

class Model;
namespace kelmark::vn2::chat {
class Session;
}
namespace kelmark::vn2::hubmodule {
class HubModule;
}

class ChatUiShell : public kelmark::vn2::chat::UiShell {
 public:
  // model: the UI model the chat events fill (shared with the shell that shows it).
  // reload: the window's reload with flag bits (main thread).
  ChatUiShell(std::shared_ptr<Model> model, std::function<void(uint32_t)> reload);

  void SetChatStatus(const std::string& clientId, const std::string& status) override;
  std::string ChatStatus(const std::string& clientId) override;
  void ResetModel() override;
  std::function<void()> PrepareHistory(const std::string& clientId, const std::string& status,
                                       const Json::Value& history) override;
  void PostMain(std::function<void()> work) override;
  bool AddMessage(const std::string& clientId, const Json::Value& record) override;
  void DeleteMessage(const std::string& clientId, const std::string& messageId) override;
  void EnsureChat(const std::string& clientId) override;
  void AddUserInfo(const std::string& userId, const std::string& name, const std::string& company,
                   const std::string& peerId, bool parent) override;
  void SetPictures(const std::string& userId, const std::string& avatar, const std::string& logo) override;
  void Reload(uint32_t flags) override;

  // Pictures larger than this on either side are not decoded.
  static constexpr int kMaxPictureSide = 2048;

  // Makes the bridge over a new shell of the model and registers it for the chat session,
  // and registers the session and the hub module as the UI's source of user and node
  // information (VNSessionInfo); session and hub must outlive the registration.
  static std::shared_ptr<kelmark::vn2::chat::SessionUiBridge> Install(
      std::shared_ptr<Model> model, kelmark::vn2::chat::Session& session, kelmark::vn2::hubmodule::HubModule& hub,
      std::function<void(uint32_t)> reload, kelmark::vn2::chat::PictureFetcher::Options pictures = {});

 private:
  std::shared_ptr<Model> model_;
  std::function<void(uint32_t)> reload_;
};
