// The quick-connect wizard's screens: made on first use, kept between layout passes.
#include "app/shell/QuickConnectController.h"

#include "app/views/QuickConnectViews.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {

// Creates the two wizard screens lazily and keeps them alive while the workspace around them is
// rebuilt. Before emptying the workspace, call detachFrom; afterwards wizardContent and
// completedContent return the same screens to be placed again. actions_ is called without a test,
// so it must not be empty.
QuickConnectController::QuickConnectController(std::function<QuickConnectActions()> actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

// parent counts only when the screen is made; later calls leave the existing screen where it is.
QuickConnectViewController* QuickConnectController::wizard(QWidget* parent) {
  VN_CHECK_MAIN_THREAD();
  if (!quickConnectViewController_) quickConnectViewController_ = new QuickConnectViewController(actions_(), parent);
  return quickConnectViewController_;
}

void QuickConnectController::setWizardUrl(const QString& link) {
  if (quickConnectViewController_) quickConnectViewController_->setUrl(link);
}

void QuickConnectController::showCompleted(bool denied) {
  VN_CHECK_MAIN_THREAD();
  if (!quickConnectCompletedViewController_)
    quickConnectCompletedViewController_ = new QuickConnectCompletedViewController(actions_());
  quickConnectCompletedViewController_->setDenied(denied);
}

QWidget* QuickConnectController::wizardContent() {
  quickConnectContainer_ = wizard(nullptr);
  return quickConnectContainer_;
}

QWidget* QuickConnectController::completedContent() {
  if (quickConnectCompletedViewController_) {
    // The empty pane handed out earlier gives way to the real screen. deleteLater defers its end
    // to the event loop, as it may still sit in the workspace.
    if (quickConnectCompletedContainer_ && quickConnectCompletedContainer_ != quickConnectCompletedViewController_.data())
      quickConnectCompletedContainer_->deleteLater();
    quickConnectCompletedContainer_ = quickConnectCompletedViewController_.data();
  } else if (!quickConnectCompletedContainer_) {
    quickConnectCompletedContainer_ = new QWidget;
    quickConnectCompletedContainer_->setObjectName("quickConnectCompletedView");
  }
  return quickConnectCompletedContainer_;
}

// Without a parent, a screen is not deleted along with the workspace's children. Screens placed
// elsewhere are left alone.
void QuickConnectController::detachFrom(QWidget* workspace) {
  for (QWidget* kept : {quickConnectContainer_.data(), quickConnectCompletedContainer_.data()})
    if (kept && kept->parentWidget() == workspace) {
      kept->hide();
      kept->setParent(nullptr);
    }
}

}  // namespace vn::app
