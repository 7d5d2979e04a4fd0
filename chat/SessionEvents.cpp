// The chat server's events as the session takes them: each is handed to the ChatState
// under the mutex, and the effects it returns (sends, UI updates, hub calls) run here after
// the mutex is released. Runs on the Socket.IO client's network thread, except where tests
// call in; see SessionImpl.h for the locking.
#include <variant>

#include "chat/ChatEvents.h"
#include "chat/Session.h"
#include "chat/SessionImpl.h"
#include "chat/UiBridge.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/NamedVariant.h"

namespace kelmark::vn2::chat {

// Turns one named server event into state changes and their effects. The name is looked up among
// the ChatEvent alternatives, so a new event needs an alternative there before it can reach
// state_.Handle.
void Session::Impl::Dispatch(const LoginContext& ctx, const std::string& event, const sio::message::ptr& data) {
  // Logged before both checks, so an event that is then dropped still shows in the log.
  LogMessage(data, true);
  if (!IsOpen()) return;
  const auto known = tarvik::Core::VariantNamed<ChatEvent>(event);
  if (!known) return;
  // Declared outside the locked block so the list outlives the lock. mutex_ is a plain std::mutex,
  // so an effect that locked it again from inside the block would deadlock.
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    effects = state_.Handle(ctx, *known, data);
  }
  Run(effects);
}

// Unlike Handle, which returns its effects, this state call appends them to the list passed in.
void Session::Impl::OnNodeInfo(const sio::message::ptr& node, const sio::message::ptr& reply) {
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.OnNodeInfo(node, reply, effects);
  }
  Run(effects);
}

void Session::Impl::ApplyOperatorStatuses(const std::string& owner, const std::string& node_id,
                                          const sio::message::ptr& statuses) {
  Effects effects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.ApplyOperatorStatuses(owner, node_id, statuses, effects);
  }
  Run(effects);
}

// One runner per effect.
struct Session::Impl::EffectRunner {
  Impl& self;

  void operator()(const effects::Send& e) { self.Send(e.via, e.event, e.object); }
  // The piece goes out as it is, on whichever socket is current when the effect runs; Send instead
  // uses the one carried in e.via.
  void operator()(const effects::Resend& e) {
    self.LogMessage(e.piece, false);
    self.Emit(self.CurrentSocket(), "send_msg", e.piece);
  }
  void operator()(const effects::SetStatus& e) {
    if (e.unlessAway) self.SetStatusUnlessAway(e.client_id, e.status.c_str());
    else GetUiBridge()->SetChatStatus(e.client_id, e.status);
  }
  void operator()(const effects::AddUserInfo& e) {
    GetUiBridge()->AddUserInfo(e.chat_client_id, e.user_id, e.name, e.avatar, e.company, e.logo, e.parent);
  }
  void operator()(const effects::ResetChatModel&) { GetUiBridge()->ResetChatModel(); }
  void operator()(const effects::DeleteChatMessage& e) { GetUiBridge()->DeleteChatMessage(e.client_id, e.message_id); }
  void operator()(const effects::RefreshChat& e) { GetUiBridge()->RefreshChat(e.client_id); }
  void operator()(const effects::AddChatMessage& e) { GetUiBridge()->AddChatMessage(e.client_id, e.record); }
  void operator()(const effects::SetChatHistory& e) {
    GetUiBridge()->SetChatHistory(e.client_id, e.status, e.records);
  }
  void operator()(const effects::HubConnect& e) { self.hooks_.hub_connect(e.request_id, e.user_id, e.node_id); }
  void operator()(const effects::HubClose&) { self.hooks_.hub_close(); }
  void operator()(const effects::HubDisconnectAll&) { self.hooks_.hub_disconnect_all(); }
  // Effects can run on the network thread, which the public Logout() waits for, so the overload
  // with an argument is called here.
  void operator()(const effects::Logout&) { self.Logout(true); }
  void operator()(const effects::EndSession&) { self.EndSession(); }
  void operator()(const effects::LoginError& e) {
    tarvik::Settings::Set(tarvik::Settings::kLoginError, e.code);
  }
};

// Runs the effects one by one in list order; an empty list does nothing. std::visit must accept
// every alternative, so a new effect type without a matching operator() in EffectRunner fails to
// compile.
void Session::Impl::Run(const Effects& effects) {
  EffectRunner runner{*this};
  for (const auto& e : effects) std::visit(runner, e);
}

}  // namespace kelmark::vn2::chat
