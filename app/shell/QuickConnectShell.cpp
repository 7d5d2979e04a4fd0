// The quick-connect flow of the application delegate: the wizard screens, the backend and
// the hop of its status to the main queue.
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "app/AppDelegate.h"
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

namespace {

using kelmark::vn2::chat::Backend;

// What the quick-connect flow drives in one shell: its window, its chat session and model,
// and the quick-connect backend it was handed (none: the wizard gets no link).
class DelegateTarget : public vn::app::QuickConnectTarget {
 public:
  // Keeps a reference to the delegate and a borrowed backend pointer, which may be null. The
  // delegate's parts are fetched through its accessors at each call rather than stored here.
  DelegateTarget(AppDelegate& d, Backend* backend) : d_(d), backend_(backend) {}
  void reloadLayout() override { d_.reloadLayout(); }
  void startBackend(std::function<void(int, const std::string&)> callback) override {
    // With no backend the callback is discarded, so the wizard stays without a link and no error
    // is reported.
    if (backend_) backend_->Start(std::move(callback));
  }
  // The work reaches the shell, and this target it owns, only while the shell lives.
  void post(std::function<void()> work) override {
    // Posted work is checked against the delegate's life when it runs; if the delegate has gone by
    // then, the work is skipped.
    platform::ui::MainQueue::Post([alive = QPointer<AppDelegate>(&d_), work = std::move(work)] {
      if (alive) work();
    });
  }
  // An empty link also makes CloseQuickConnectCompleted start the backend again, so without a
  // backend each close takes that path.
  std::string currentLink() override { return backend_ ? backend_->GetLink() : std::string(); }
  void setWizardUrl(const std::string& link) override {
    d_.quickConnect().setWizardUrl(QString::fromStdString(link));
  }
  void showError(const std::string& code) override { d_.status().setError(code); }
  void showCompletedScreen(bool denied) override {
    d_.quickConnect().showCompleted(denied);
  }
  bool chatDenied() override { return d_.uiModel().chatForUser(d_.st().clientId)->isReqDenied(); }
  std::string chatStatus() override { return d_.uiModel().chatForUser(d_.st().clientId)->status(); }
  void reloadStatus() override { d_.status().reloadData(2); }
  // EndSession asks this only in quick mode; outside it, the flow goes straight to terminate().
  bool confirmEnd() override { return d_.confirmTermination(); }
  void endChatSession() override { d_.chatSession().EndSession(); }
  void terminate() override { d_.quit(); }

  // The token, id and refresh actions copy the backend pointer and tolerate null. processUrl and
  // showWizard reach through the delegate instead, and showWizard also keeps this target, so
  // neither may be called after the delegate is destroyed.
  QuickConnectActions actions() {
    QuickConnectActions a;
    Backend* backend = backend_;
    a.operatorToken = [backend] { return backend ? backend->GetToken() : std::string(); };
    a.clientId = [backend] { return backend ? backend->GetClientId() : 0; };
    a.requestId = [backend] { return backend ? backend->GetRequestId() : 0; };
    a.refreshLink = [backend] {
      if (backend) backend->RefreshToken();
    };
    a.processUrl = [d = &d_](const QString& url) { d->session().processUrl(url.toStdString()); };
    a.openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    a.showWizard = [d = &d_, this] { vn::app::CloseQuickConnectCompleted(d->st(), *this); };
    a.pasteboard = platform::pasteboard::SystemPasteboard();
    return a;
  }

 private:
  AppDelegate& d_;
  Backend* backend_;
};

}  // namespace

void AppDelegate::endSession() { vn::app::EndSession(st(), quickConnectTarget()); }
void AppDelegate::startQuickConnectWizard() {
  vn::app::StartQuickConnectWizard(st(), quickConnectTarget());
  // The flow has just set quickMode, so the model receives the new modes; the order of these two
  // calls matters.
  model_->setSessionModes(st().quickMode, st().demoMode);
}
// Only switches the screen: unlike startQuickConnectWizard, it neither starts the backend nor
// passes the modes to the model.
void AppDelegate::showQuickConnectWizard() { vn::app::ShowQuickConnectWizard(st(), quickConnectTarget()); }
void AppDelegate::showQuickConnectCompleteWizard() { vn::app::ShowQuickConnectCompleteWizard(st(), quickConnectTarget()); }

QuickConnectViewController* AppDelegate::makeQuickConnectViewController(QWidget* parent) {
  return quickConnect_->wizard(parent);
}

QuickConnectActions AppDelegate::quickConnectActions() {
  // Called for its side effect: it makes sure quickConnectTarget_ exists before the next line
  // dereferences it.
  quickConnectTarget();
  // The downcast is valid because quickConnectTarget() fills the pointer with a DelegateTarget.
  return static_cast<DelegateTarget&>(*quickConnectTarget_).actions();
}

vn::app::QuickConnectTarget& AppDelegate::quickConnectTarget() {
  // The backend pointer is copied on first use, so quickConnectBackend_ must be set by then; a
  // later change would not reach the target.
  if (!quickConnectTarget_) quickConnectTarget_ = std::make_unique<DelegateTarget>(*this, quickConnectBackend_);
  return *quickConnectTarget_;
}
