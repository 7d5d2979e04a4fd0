/*
 * Moves the shell between the wizard and the completed screen, recording the current one in
 * state.quickConnectState and sending every effect through QuickConnectTarget. Starting shows the
 * wizard first and then starts the backend, whose status comes back later through
 * OnQuickConnectBackendStatus. Ending a session leads to the completed screen, and closing that
 * leads back to the wizard. The backend's callback refers to the target, so the target must
 * outlive it.
 */
#include "app/shell/QuickConnectFlow.h"

#include "app/AppDelegateState.h"

namespace vn::app {

void ShowQuickConnectWizard(AppDelegateState& state, QuickConnectTarget& target) {
  state.quickMode = true;
  state.quickConnectState = QuickConnectState::Wizard;
  target.reloadLayout();
}

void StartQuickConnectWizard(AppDelegateState& state, QuickConnectTarget& target) {
  ShowQuickConnectWizard(state, target);
  target.startBackend([&target](int status, const std::string& text) { OnQuickConnectBackendStatus(target, status, text); });
}

void ShowQuickConnectCompleteWizard(AppDelegateState& state, QuickConnectTarget& target) {
  // A second call while the completed screen is up leaves that screen as it is.
  if (state.quickConnectState == QuickConnectState::Completed) return;
  state.quickConnectState = QuickConnectState::Completed;
  target.showCompletedScreen(target.chatDenied());
}

void CloseQuickConnectCompleted(AppDelegateState& state, QuickConnectTarget& target) {
  // A session resumed after an update's relaunch came without the wizard's backend: it
  // starts now, for the next customer's link.
  if (target.currentLink().empty()) return StartQuickConnectWizard(state, target);
  ShowQuickConnectWizard(state, target);
  const std::string status = target.chatStatus();
  if (status == "ready" || status == "rc") target.reloadStatus();
}

void EndSession(AppDelegateState& state, QuickConnectTarget& target) {
  if (!state.quickMode) {
    target.terminate();
    return;
  }
  if (!target.confirmEnd()) return;
  // The denied flag is read here, before the chat's quick session ends.
  ShowQuickConnectCompleteWizard(state, target);
  target.endChatSession();
  target.reloadLayout();
}

void OnQuickConnectBackendStatus(QuickConnectTarget& target, int status, const std::string& text) {
  if (status == 1) {
    target.post([&target] { target.setWizardUrl(target.currentLink()); });
  } else if (status == 0) {
    // The text is captured by value because the reference may be gone when the main queue runs
    // this.
    target.post([&target, text] { target.showError(text); });
  }
}

}  // namespace vn::app
