// The permission strip over the workspace: building it and applying the remote computer's
// permissions.
#include "app/shell/PermissionStripController.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLayout>
#include <QTextCharFormat>

#include "app/Localizer.h"
#include "app/shell/Workspace.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {

// Makes a row of two permission states and a help link, then shows, hides and fills it on request.
// build comes first and hands the row to the caller; the other methods reach the widgets through
// guarded pointers and skip those not yet made or already gone. The decision whether a permission
// is granted arrives ready-made in apply.
PermissionStripController::PermissionStripController(QObject* parent) : QObject(parent) {}

// The layouts make every widget a descendant of the returned one, so deleting that one deletes
// them all and clears the controller's pointers.
QWidget* PermissionStripController::build() {
  VN_CHECK_MAIN_THREAD();
  permissionsStackView_ = new QWidget;
  permissionsStackView_->setObjectName("permissionsStackView");
  auto* strip = new QHBoxLayout(permissionsStackView_);
  strip->setContentsMargins(12, 6, 12, 6);
  screenRecordPermissionView_ = new PermissionStatusView;
  screenRecordPermissionView_->setObjectName("screenRecordPermissionView");
  screenRecordPermissionView_->setName(Localizer::text("IDS_PERMISSION_VIEW"));
  accessibilityPermissionView_ = new PermissionStatusView;
  accessibilityPermissionView_->setObjectName("accessibilityPermissionView");
  accessibilityPermissionView_->setName(Localizer::text("IDS_PERMISSION_CTRL"));
  needsHelpView_ = new QWidget;
  needsHelpView_->setObjectName("needsHelpView");
  auto* help = new QHBoxLayout(needsHelpView_);
  help->setContentsMargins(0, 0, 0, 0);
  needHelpTextField_ = new HyperlinkTextField;
  needHelpTextField_->setObjectName("needHelpTextField");
  help->addWidget(needHelpTextField_);
  strip->addWidget(screenRecordPermissionView_);
  strip->addWidget(accessibilityPermissionView_);
  // The stretch of 1 gives the spare width to the help text; the two states have none.
  strip->addWidget(needsHelpView_, 1);
  return permissionsStackView_;
}

// Touches the outer widget only, and the next apply decides its visibility anew.
void PermissionStripController::setShown(bool shown) {
  if (permissionsStackView_) permissionsStackView_->setVisible(shown);
}

// With shown and view true, control false and the workspace shown, both states appear, the first
// granted and the second not. With the workspace hidden, the whole strip is hidden whatever its
// parts are set to.
void PermissionStripController::apply(const PermissionStrip& strip, bool workspaceShown) {
  if (screenRecordPermissionView_) {
    screenRecordPermissionView_->setVisible(strip.shown);
    screenRecordPermissionView_->setGranted(strip.view);
  }
  if (accessibilityPermissionView_) {
    accessibilityPermissionView_->setVisible(strip.shown);
    accessibilityPermissionView_->setGranted(strip.control);
  }
  if (needsHelpView_) needsHelpView_->setVisible(strip.shown);
  // Without a permission to show, the strip takes no room (its margins would leave an
  // empty band under the toolbar).
  if (permissionsStackView_) permissionsStackView_->setVisible(workspaceShown && strip.shown);
  // Lays the row out at once instead of waiting for the next layout event.
  if (permissionsStackView_ && permissionsStackView_->layout()) permissionsStackView_->layout()->activate();
}

void PermissionStripController::setUpTexts(HyperlinkTextFieldDelegate* links, const QString& helpUrl) {
  if (screenRecordPermissionView_) screenRecordPermissionView_->setName(Localizer::text("IDS_PERMISSION_VIEW"));
  if (accessibilityPermissionView_) accessibilityPermissionView_->setName(Localizer::text("IDS_PERMISSION_CTRL"));
  if (!needHelpTextField_) return;
  const QString text = Localizer::text("IDS_PERMISSION_NEED_HELP");
  QTextCharFormat format;
  format.setForeground(VNColor::colorWithInt(0x606367));
  QFont font = QApplication::font();
  font.setPointSizeF(13);
  format.setFont(font);
  // The link range starts at 0 and runs to the text's size, so a text of 20 UTF-16 units is a link
  // from end to end in any language.
  needHelpTextField_->setDelegate(links, helpUrl, text, 0, static_cast<int>(text.size()), format);
}

}  // namespace vn::app
