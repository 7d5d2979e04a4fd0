#pragma once
// Status and access: the request banner and the remote-control strip for the operators of
// this computer, and the answers given through them (Allow, Deny, and revoking every
// operator with every channel group).
//
// Threads: the main thread only. Ownership: the shell owns the presenter; the status pages
// and the main menu are the shell's controllers and outlive it; the answers go to a target
// made on first use (over the shell's chat session and hub module) or handed in by a test.
#include <functional>
#include <memory>

#include "app/shell/ViewSettings.h"

namespace vn::app {

class AccessTarget;
class MainMenuController;
class StatusPagesController;

// The answers over a chat session (the operators of this computer's node, grant and deny)
// and a hub module (this computer's node id; ending every channel group).
std::shared_ptr<AccessTarget> CreateSessionAccess(HubModuleRef hub, ChatSessionRef session);

class AccessPresenter {
 public:
  // chatActive: the shown customer's chat is ready or under remote control.
  // makeTarget: the answers' target, made on the first reload or revoke.
  // controlChanged: runs after every reload (the chat server's operator statuses come with
  // one), Deny and revoke, when who may drive this computer may have changed; may be empty.
  AccessPresenter(StatusPagesController& pages, MainMenuController& menu, std::function<bool()> chatActive,
                  std::function<std::shared_ptr<AccessTarget>()> makeTarget,
                  std::function<void()> controlChanged = {});

  // Shows the banner for the operators waiting for an answer about this computer and the
  // strip for those allowed or connected (hidden without an active chat), and the Session
  // menu with the strip.
  void reload();
  // Allow and Deny answer the operators the banner showed.
  void grant();
  void deny();
  // Denies every operator (pending, allowed, connected) and ends every channel group.
  void revoke();
  // Where the answers go from now on (tests hand in a recorder).
  void useTarget(std::shared_ptr<AccessTarget> target) { target_ = std::move(target); }

 private:
  AccessTarget& target();

  StatusPagesController& pages_;
  MainMenuController& menu_;
  std::function<bool()> chatActive_;
  std::function<std::shared_ptr<AccessTarget>()> makeTarget_;
  std::function<void()> controlChanged_;
  std::shared_ptr<AccessTarget> target_;
};

}  // namespace vn::app
