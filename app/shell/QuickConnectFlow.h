#pragma once
// The shell's side of quick connect: entering quick mode with the wizard, the backend's
// status handed to the main thread (a link into the wizard, a failure to the error page),
// and the completed or denied screen. The decisions live here; their effects go through
// QuickConnectTarget, which the application delegate implements and tests replace.
//
// Threads: the main thread, except OnQuickConnectBackendStatus, which the backend calls on
// its network thread and which only posts its copies to the main queue.
#include <functional>
#include <string>

struct AppDelegateState;

namespace vn::app {

class QuickConnectTarget {
 public:
  virtual ~QuickConnectTarget() = default;
  virtual void reloadLayout() = 0;
  // Backend::Start with this callback.
  virtual void startBackend(std::function<void(int status, const std::string& text)> callback) = 0;
  // Work for the main queue (after the current event).
  virtual void post(std::function<void()> work) = 0;
  virtual std::string currentLink() = 0;  // Backend::GetLink at the time of the call
  virtual void setWizardUrl(const std::string& link) = 0;
  virtual void showError(const std::string& code) = 0;
  // Makes the completed screen when there is none and tells it whether access was denied.
  virtual void showCompletedScreen(bool denied) = 0;
  // The denied flag of the current client's chat.
  virtual bool chatDenied() = 0;
  // The status of the current client's chat ("ready", "rc", "away", ...).
  virtual std::string chatStatus() = 0;
  // The reload step of the chat's status runs (as for a status change).
  virtual void reloadStatus() = 0;
  // Asks before ending a session with a connected customer; true: go on.
  virtual bool confirmEnd() = 0;
  // Ends the chat session's quick session.
  virtual void endChatSession() = 0;
  // Ends the application through its termination steps.
  virtual void terminate() = 0;
};

void ShowQuickConnectWizard(AppDelegateState& state, QuickConnectTarget& target);
void StartQuickConnectWizard(AppDelegateState& state, QuickConnectTarget& target);
void ShowQuickConnectCompleteWizard(AppDelegateState& state, QuickConnectTarget& target);
// The completed screen's close: the wizard's first screen again. A customer who joined
// while the completed screen showed (the chat is ready already, so no status change will
// come) is taken up at once by the status step, instead of waiting behind the wizard.
void CloseQuickConnectCompleted(AppDelegateState& state, QuickConnectTarget& target);
// The operator ends the session: outside quick mode the application quits; in quick mode,
// once the operator confirmed, the completed screen shows and the quick session ends.
void EndSession(AppDelegateState& state, QuickConnectTarget& target);
// The backend's status callback: status 1 hands the link current at the main-queue turn
// to the wizard; status 0 shows the text as error code; others do nothing.
void OnQuickConnectBackendStatus(QuickConnectTarget& target, int status, const std::string& text);

}  // namespace vn::app
