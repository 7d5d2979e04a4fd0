// The quick-connect flow of the application delegate: the wizard screens, the backend and
// the hop of its status to the main queue.
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "app/AppDelegate.h"
#include "app/Model.h"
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

class DelegateTarget : public vn::app::QuickConnectTarget {
 public:
  explicit DelegateTarget(AppDelegate& d) : d_(d) {}
  void reloadLayout() override { d_.reloadLayout(); }
  void startBackend(std::function<void(int, const std::string&)> callback) override {
    Backend::Instance().Start(std::move(callback));
  }
  // The work reaches the shell, and this target it owns, only while the shell lives.
  void post(std::function<void()> work) override {
    platform::ui::MainQueue::Post([alive = QPointer<AppDelegate>(&d_), work = std::move(work)] {
      if (alive) work();
    });
  }
  std::string currentLink() override { return Backend::Instance().GetLink(); }
  void setWizardUrl(const std::string& link) override {
    d_.quickConnect().setWizardUrl(QString::fromStdString(link));
  }
  void showError(const std::string& code) override { d_.setError(code); }
  void showCompletedScreen(bool denied) override {
    d_.quickConnect().showCompleted(denied);
  }
  bool chatDenied() override { return Model::model()->chatForUser(d_.st().clientId)->isReqDenied(); }
  std::string chatStatus() override { return Model::model()->chatForUser(d_.st().clientId)->status(); }
  void reloadStatus() override { d_.reloadData(2); }
  bool confirmEnd() override { return d_.confirmTermination(); }
  void endChatSession() override { kelmark::vn2::chat::Session::Instance().EndSession(); }
  void terminate() override { d_.quit(); }

  static QuickConnectActions Actions(AppDelegate& d, vn::app::QuickConnectTarget& target) {
    QuickConnectActions a;
    a.operatorToken = [] { return Backend::Instance().GetToken(); };
    a.clientId = [] { return Backend::Instance().GetClientId(); };
    a.requestId = [] { return Backend::Instance().GetRequestId(); };
    a.refreshLink = [] { Backend::Instance().RefreshToken(); };
    a.processUrl = [&d](const QString& url) { d.processUrl(url.toStdString()); };
    a.openUrl = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
    a.showWizard = [&d, &target] { vn::app::CloseQuickConnectCompleted(d.st(), target); };
    a.pasteboard = platform::pasteboard::SystemPasteboard();
    return a;
  }

 private:
  AppDelegate& d_;
};

}  // namespace

void AppDelegate::endSession() { vn::app::EndSession(st(), quickConnectTarget()); }
void AppDelegate::startQuickConnectWizard() { vn::app::StartQuickConnectWizard(st(), quickConnectTarget()); }
void AppDelegate::showQuickConnectWizard() { vn::app::ShowQuickConnectWizard(st(), quickConnectTarget()); }
void AppDelegate::showQuickConnectCompleteWizard() { vn::app::ShowQuickConnectCompleteWizard(st(), quickConnectTarget()); }

QuickConnectViewController* AppDelegate::makeQuickConnectViewController(QWidget* parent) {
  return quickConnect_->wizard(parent);
}

QuickConnectActions AppDelegate::quickConnectActions() { return DelegateTarget::Actions(*this, quickConnectTarget()); }

vn::app::QuickConnectTarget& AppDelegate::quickConnectTarget() {
  if (!quickConnectTarget_) quickConnectTarget_ = std::make_unique<DelegateTarget>(*this);
  return *quickConnectTarget_;
}
