// The request banner's and the remote-control strip's answers.
#include "app/shell/AccessPresenter.h"

#include "app/RequestBanner.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/StatusPagesController.h"
#include "chat/Session.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {
namespace {

// Holds two getters rather than references, and calls them anew for every request, so an answer
// goes to the chat session and hub module in place at that moment. Without a node id for this
// computer the operator list is empty and the chat session isn't asked.
class SessionAccess final : public AccessTarget {
 public:
  SessionAccess(HubModuleRef hub, ChatSessionRef session) : hub_(std::move(hub)), session_(std::move(session)) {}
  std::set<std::string> operatorsInState(int32_t state) override {
    const std::string node = hub_().nodes().own_node_id();
    if (node.empty()) return {};
    return session_().GetNodeOperators(node, state);
  }
  void grant(const std::string& id) override { session_().GrantRemoteControl(id); }
  void deny(const std::string& id) override { session_().DenyRemoteControl(id); }
  void disconnectAll() override { hub_().hub().disconnect_all(); }

 private:
  HubModuleRef hub_;
  ChatSessionRef session_;
};

}  // namespace

std::shared_ptr<AccessTarget> CreateSessionAccess(HubModuleRef hub, ChatSessionRef session) {
  return std::make_shared<SessionAccess>(std::move(hub), std::move(session));
}

AccessPresenter::AccessPresenter(StatusPagesController& pages, MainMenuController& menu,
                                 std::function<bool()> chatActive,
                                 std::function<std::shared_ptr<AccessTarget>()> makeTarget,
                                 std::function<void()> controlChanged)
    : pages_(pages),
      menu_(menu),
      chatActive_(std::move(chatActive)),
      makeTarget_(std::move(makeTarget)),
      controlChanged_(std::move(controlChanged)) {}

// Makes the target on first use and keeps it until useTarget replaces it. makeTarget_ must not
// return null, as the result is dereferenced at once.
AccessTarget& AccessPresenter::target() {
  if (!target_) target_ = makeTarget_();
  return *target_;
}

// Asks for the target even when no chat is active, so after one reload grant and deny have
// somewhere to send their answers. Without an active chat the three operator sets stay empty and
// the view is decided from that.
void AccessPresenter::reload() {
  VN_CHECK_MAIN_THREAD();
  AccessTarget& answers = target();
  const bool active = chatActive_();
  NodeOperators ops;
  if (active) {
    ops.pending = answers.operatorsInState(kRcPending);
    ops.allowed = answers.operatorsInState(kRcAllowed);
    ops.connected = answers.operatorsInState(kRcConnected);
  }
  const ReqViewState view = DecideReqView(active, ops);
  pages_.showAccessView(view);
  menu_.showSessionMenu(view.strip != StripStyle::Hidden);
  if (controlChanged_) controlChanged_();
}

void AccessPresenter::grant() {
  // Nothing was shown before the first reload: nobody to answer.
  if (target_) GrantShown(*target_, pages_.shownOperators());
}

// controlChanged_ runs even when there is no target yet and nobody was denied.
void AccessPresenter::deny() {
  if (target_) DenyShown(*target_, pages_.shownOperators());
  if (controlChanged_) controlChanged_();
}

// Goes through target(), so unlike grant and deny it works before the first reload, making the
// target if need be.
void AccessPresenter::revoke() {
  RevokeRemoteAccess(target());
  if (controlChanged_) controlChanged_();
}

}  // namespace vn::app
