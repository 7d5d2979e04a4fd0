#pragma once
// The terms-of-service gate: a modal dialog shown at start-up until the operator agreed once.
//
// Threads: the main thread. Ownership: the dialog is owned by its caller (or Qt parent).
#include <QDialog>

#include <functional>
#include <memory>

class QUrl;

namespace platform::ui {
class UserDefaults;
}

namespace vn::app {

class TermsDialog : public QDialog {
 public:
  // openUrl opens the footer's link in the user's browser.
  TermsDialog(std::shared_ptr<platform::ui::UserDefaults> defaults, std::function<void(const QUrl&)> openUrl,
              QWidget* parent = nullptr);

  // "TosAccepted" in the defaults.
  static bool IsAccepted(platform::ui::UserDefaults& defaults);
  // Runs the dialog modally unless the terms were accepted before; true when they are
  // accepted (Agree stores "TosAccepted"; Decline or closing the window refuses).
  static bool Accept(std::shared_ptr<platform::ui::UserDefaults> defaults, std::function<void(const QUrl&)> openUrl);

 private:
  std::shared_ptr<platform::ui::UserDefaults> defaults_;
};

}  // namespace vn::app
