#pragma once
// The status column's pages (Loading, Ready, Error) with the remote-control request banner
// and the remote-control strip on "Ready". The controller makes their widgets, keeps them
// to itself and offers what the shell does with them: select a page, show an error, show
// the banner and the strip for the operators of this computer.
//
// Threads: the main thread only. Ownership: the shell owns the controller; the widgets are
// owned by the page stack given to build (their pointers read as null once it is gone).
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QString>

#include <functional>
#include <set>
#include <string>

#include "app/SessionPanel.h"
#include "app/views/Controls.h"

namespace vn::app {

struct ErrorPage;
struct ReqViewState;

// What the pages' buttons do: the banner's Allow and Deny, the strip's Disconnect and the
// error page's one action.
struct StatusPagesActions {
  std::function<void()> grant;
  std::function<void()> deny;
  std::function<void()> revoke;
  std::function<void(ErrorAction)> errorAction;
};

class StatusPagesController final : public QObject {
 public:
  explicit StatusPagesController(StatusPagesActions actions, QObject* parent = nullptr);

  // Makes "Loading", "Ready" and "Error" in pages and shows "Loading" with its spinner
  // running (it runs exactly while "Loading" is shown).
  void build(QStackedWidget* pages);
  QStackedWidget* pages() const { return pages_; }
  // The "Ready" page, where the chat panel goes; null before build.
  QWidget* readyPage() const;

  // Selects the page by name (nothing without pages or such a page).
  void selectPage(const char* name);
  bool pageIs(const char* name) const;
  // The shown page's name ("" without pages).
  std::string currentPage() const;
  // The Loading page's connecting texts.
  void showConnectingText();
  // The Error page with the texts and the button of page; its action is what the button does.
  void showError(const ErrorPage& page);
  // The texts that follow the language (the set-up pass of the window).
  void retitle();
  // The request banner and the strip as decided for the operators; also records the
  // operators the banner asks about (Allow and Deny answer them).
  void showAccessView(const ReqViewState& view);
  // The chat's reload step hides the banner and the strip before deciding them again.
  void hideAccessView();
  const std::set<std::string>& shownOperators() const { return shownOperators_; }
  bool stripShown() const;
  // The error page's message (what its copy action puts on the clipboard).
  QString errorMessage() const;

  // The widgets, for tests that look at them.
  VNProgress* statusLoadingProgress() const { return statusLoadingProgress_; }
  QLabel* statusTitleTextField() const { return statusTitleTextField_; }
  QLabel* statusMessageTextField() const { return statusMessageTextField_; }
  QLabel* errorTitleTextField() const { return errorTitleTextField_; }
  QLabel* errorMessageTextField() const { return errorMessageTextField_; }
  QPushButton* errorButton() const { return errorButton_; }
  QWidget* reqRCView() const { return reqRCView_; }
  QWidget* statusRCView() const { return statusRCView_; }

 private:
  StatusPagesActions actions_;
  ErrorAction errorAction_ = ErrorAction::None;
  std::set<std::string> shownOperators_;  // the pending operators the banner asks about

  QPointer<QStackedWidget> pages_;  // pages named "Loading", "Ready", "Error"
  QPointer<VNProgress> statusLoadingProgress_;
  QPointer<QLabel> statusTitleTextField_;
  QPointer<QLabel> statusMessageTextField_;
  QPointer<QLabel> errorTitleTextField_;
  QPointer<QLabel> errorMessageTextField_;
  QPointer<QPushButton> errorButton_;
  QPointer<QWidget> errorIconView_;
  QPointer<QWidget> reqRCView_;
  QPointer<QLabel> reqRCMsgTextField_;
  QPointer<QPushButton> reqRCAcceptButton_;
  QPointer<QPushButton> reqRCDenyButton_;
  QPointer<QWidget> statusRCView_;
  QPointer<QLabel> statusRCIconImageView_;
  QPointer<QLabel> statusRCDescriptionTextField_;
  QPointer<QPushButton> disconnectButton_;
  QPointer<QWidget> horLine_;
};

}  // namespace vn::app
