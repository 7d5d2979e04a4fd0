// Quick connect: the wizard screens, the backend and the hop of its status to the main queue.
#include "app/shell/QuickConnectPresenter.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "app/AppDelegateState.h"
#include "app/Model.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/StatusPresenter.h"
#include "app/shell/QuickConnectController.h"
#include "app/shell/QuickConnectFlow.h"
#include "app/views/QuickConnectViews.h"
#include "app/VNChat.h"
#include "chat/Backend.h"
#include "chat/Session.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/MainQueue.h"

namespace vn::app {

namespace {

using kelmark::vn2::chat::Backend;

// What the quick-connect flow drives in one shell: its window, its chat session and model,
// and the quick-connect backend it was handed (none: the wizard gets no link).
class ShellQuickConnectTarget final : public QuickConnectTarget {
 public:
  // References into the presenter, including its own copies of areas and hooks, so the target must
  // not outlive it. That holds because the presenter owns the target.
  struct Shell {
    QuickConnectPresenter& presenter;  // what the posted work needs alive
    AppDelegateState& state;
    Model& model;
    const QuickConnectPresenter::Areas& areas;
    const QuickConnectPresenter::Hooks& hooks;
  };
  ShellQuickConnectTarget(Shell d, Backend* backend) : d_(d), backend_(backend) {}
  void reloadLayout() override { d_.hooks.reloadLayout(); }
  void startBackend(std::function<void(int, const std::string&)> callback) override {
    // Without a backend the callback is dropped, so no status arrives and neither a link nor an
    // error is shown.
    if (backend_) backend_->Start(std::move(callback));
  }
  // The work reaches the presenter, and this target it owns, only while the presenter lives.
  void post(std::function<void()> work) override {
    // The pointer is tested when the queue runs the work, not when it is posted, so work still
    // queued when the presenter goes is dropped.
    platform::ui::MainQueue::Post([alive = QPointer<QuickConnectPresenter>(&d_.presenter), work = std::move(work)] {
      if (alive) work();
    });
  }
  std::string currentLink() override { return backend_ ? backend_->GetLink() : std::string(); }
  void setWizardUrl(const std::string& link) override {
    d_.areas.screens.setWizardUrl(QString::fromStdString(link));
  }
  void showError(const std::string& code) override { d_.areas.status.setError(code); }
  void showCompletedScreen(bool denied) override {
    d_.areas.screens.showCompleted(denied);
  }
  // The chat is looked up by the client id at each call, so the answer follows a change of client.
  bool chatDenied() override { return d_.model.chatForUser(d_.state.clientId)->isReqDenied(); }
  std::string chatStatus() override { return d_.model.chatForUser(d_.state.clientId)->status(); }
  void reloadStatus() override { d_.areas.status.reloadData(2); }
  bool confirmEnd() override { return d_.hooks.confirmEnd(); }
  void endChatSession() override { d_.hooks.chatSession().EndSession(); }
  void terminate() override { d_.hooks.quit(); }

  // Not part of QuickConnectTarget, so callers need the concrete type. The backend actions capture
  // the plain pointer and read it at each click, giving an empty token, id 0 or no effect when it
  // is null. showWizard captures this target, which must therefore live as long as the returned
  // actions are used.
  QuickConnectActions actions() {
    QuickConnectActions a;
    Backend* backend = backend_;
    a.operatorToken = [backend] { return backend ? backend->GetToken() : std::string(); };
    a.clientId = [backend] { return backend ? backend->GetClientId() : 0; };
    a.requestId = [backend] { return backend ? backend->GetRequestId() : 0; };
    a.refreshLink = [backend] {
      if (backend) backend->RefreshToken();
    };
    a.processUrl = [session = &d_.areas.session](const QString& url) { session->processUrl(url.toStdString()); };
    a.openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    // Closing the completed screen goes through the flow, which decides whether the backend has to
    // be started as well.
    a.showWizard = [state = &d_.state, this] { CloseQuickConnectCompleted(*state, *this); };
    a.pasteboard = platform::pasteboard::SystemPasteboard();
    return a;
  }

 private:
  Shell d_;
  Backend* backend_;
};

}  // namespace

// The target is not built here but on first use, by target().
QuickConnectPresenter::QuickConnectPresenter(AppDelegateState& state, Model& model, Backend* backend, Areas areas,
                                             Hooks hooks)
    : state_(state), model_(model), backend_(backend), areas_(areas), hooks_(std::move(hooks)) {}

// Defined here because the header only forward-declares QuickConnectTarget, and the unique_ptr
// needs the complete type to delete it. Being the last member, target_ is destroyed first, before
// the hooks and areas it refers to.
QuickConnectPresenter::~QuickConnectPresenter() = default;

void QuickConnectPresenter::endSession() { EndSession(state_, target()); }

void QuickConnectPresenter::startWizard() {
  StartQuickConnectWizard(state_, target());
  // This comes after the start because the flow sets quickMode there; called earlier, it would
  // hand the model the old value.
  model_.setSessionModes(state_.quickMode, state_.demoMode);
}

void QuickConnectPresenter::showCompletedWizard() { ShowQuickConnectCompleteWizard(state_, target()); }

void QuickConnectPresenter::refreshToken() {
  if (backend_) backend_->RefreshToken();
}

void QuickConnectPresenter::close() {
  if (backend_) backend_->Close();
}

QuickConnectActions QuickConnectPresenter::actions() {
  // The cast holds because target() creates no other type.
  return static_cast<ShellQuickConnectTarget&>(target()).actions();
}

// Creates the target once and keeps it for the presenter's lifetime. Replacing it would leave the
// backend's callback and the wizard's actions with a dangling reference, since both hold its
// address.
QuickConnectTarget& QuickConnectPresenter::target() {
  if (!target_)
    target_ = std::make_unique<ShellQuickConnectTarget>(
        ShellQuickConnectTarget::Shell{
            .presenter = *this, .state = state_, .model = model_, .areas = areas_, .hooks = hooks_},
        backend_);
  return *target_;
}

}  // namespace vn::app
