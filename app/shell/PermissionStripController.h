#pragma once
// The permission strip over the workspace: whether the remote computer lets this operator
// see its screen and control it, and a link to help on granting both. The controller makes
// its widgets, keeps them to itself and offers what the shell does with them.
//
// Threads: the main thread only. Ownership: the shell owns the controller; the widgets are
// owned by whoever takes the strip that build returns (their pointers read as null once it
// is gone).
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "app/views/Controls.h"

namespace vn::app {

struct PermissionStrip;

class PermissionStripController final : public QObject {
 public:
  explicit PermissionStripController(QObject* parent = nullptr);

  // Makes the strip, without a parent: the caller places it.
  QWidget* build();
  // Shows or hides the strip as a whole.
  void setShown(bool shown);
  // The states as decided for the selected computer; the strip takes no room without a
  // permission to show or without the workspace.
  void apply(const PermissionStrip& strip, bool workspaceShown);
  // The entries' names and the help link over the whole help text.
  void setUpTexts(HyperlinkTextFieldDelegate* links, const QString& helpUrl);

  // The widgets, for tests that look at them.
  QWidget* permissionsStackView() const { return permissionsStackView_; }
  PermissionStatusView* screenRecordPermissionView() const { return screenRecordPermissionView_; }
  PermissionStatusView* accessibilityPermissionView() const { return accessibilityPermissionView_; }
  HyperlinkTextField* needHelpTextField() const { return needHelpTextField_; }

 private:
  QPointer<QWidget> permissionsStackView_;
  QPointer<PermissionStatusView> screenRecordPermissionView_;
  QPointer<PermissionStatusView> accessibilityPermissionView_;
  QPointer<QWidget> needsHelpView_;
  QPointer<HyperlinkTextField> needHelpTextField_;
};

}  // namespace vn::app
