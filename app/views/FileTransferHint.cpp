// The file-transfer hint: a small rounded dialog on the workspace's top-left corner.
#include "app/views/FileTransferHint.h"

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/Localizer.h"
#include "app/views/Controls.h"
#include "platform/ui/UserDefaults.h"

namespace {

// The area the hint belongs to: the workspace beside the chat column when the window has
// one, else the whole content.
// The cast is checked: the hint hears the window's last events while it is destroyed, when it
// is no longer a main window.
QWidget* ContentOf(QWidget* w) {
  if (auto* workspace = w->findChild<QWidget*>("workspaceColumn")) return workspace;
  auto* main = qobject_cast<QMainWindow*>(w);
  return main && main->centralWidget() ? main->centralWidget() : w;
}

}  // namespace

FileTransferHintWC::FileTransferHintWC(QMainWindow* mainWindow, FileTransferHintContext context)
    : QObject(mainWindow), main_(mainWindow), context_(std::move(context)) {
  mainWindow->installEventFilter(this);
  if (mainWindow->centralWidget()) mainWindow->centralWidget()->installEventFilter(this);
  if (QWidget* content = ContentOf(mainWindow); content != mainWindow) content->installEventFilter(this);

  auto* dialog = new QWidget(mainWindow, Qt::Tool | Qt::FramelessWindowHint);
  dialog->setObjectName("fileTransferHintDialogView");
  dialog->setAutoFillBackground(true);
  QPalette pal = dialog->palette();
  pal.setColor(QPalette::Window, VNColor::colorWithInt(0xF8F9FA));
  dialog->setPalette(pal);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(20, 18, 20, 16);
  layout->setSpacing(10);
  title_ = new QLabel(Localizer::text("IDS_FILE_TRANSFER_HINT_TITLE"));
  title_->setObjectName("titleTextField");
  QFont bold = title_->font();
  bold.setBold(true);
  bold.setPixelSize(15);
  title_->setFont(bold);
  // Without a drive the copied files cannot appear anywhere: the hint says why instead.
  const std::string& noDrive = context_.driveUnavailable;
  text_ = new QLabel(noDrive.empty() ? Localizer::text("IDS_FILE_TRANSFER_HINT_TEXT")
                                     : Localizer::text("IDS_FILE_TRANSFER_HINT_NO_DRIVE")
                                           .replace("{reason}", QString::fromStdString(noDrive)));
  text_->setObjectName("textTextField");
  text_->setWordWrap(true);
  // Where the operator's keys go while the pointer is over the picture, and the way back.
  keys_ = new QLabel(Localizer::text("IDS_REMOTE_KEYS_NOTE"));
  keys_->setObjectName("keysTextField");
  keys_->setWordWrap(true);
  keys_->setTextFormat(Qt::PlainText);
  text_->setTextFormat(Qt::PlainText);
  title_->setTextFormat(Qt::PlainText);
  checkbox_ = new QCheckBox(Localizer::text("IDS_FILE_TRANSFER_HINT_DONT_REMIND").replace("&", "&&"));
  checkbox_->setObjectName("dontRemindCheckbox");
  button_ = new QPushButton(Localizer::text("IDS_FILE_TRANSFER_HINT_CLOSE").replace("&", "&&"));
  button_->setObjectName("confirmButton");
  layout->addWidget(title_);
  layout->addWidget(text_);
  layout->addWidget(keys_);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(checkbox_);
  bottom->addStretch(1);
  bottom->addWidget(button_);
  layout->addLayout(bottom);
  dialog->setFixedWidth(340);
  dialog->adjustSize();
  QPainterPath rounded;
  rounded.addRoundedRect(QRectF(dialog->rect()), 10, 10);
  dialog->setMask(QRegion(rounded.toFillPolygon().toPolygon()));  // the X Shape extension
  dialog_ = dialog;
  // On the press: a layout pass may move the dialog before the release.
  connect(button_, &QPushButton::pressed, this, &FileTransferHintWC::confirm);
}

FileTransferHintWC::~FileTransferHintWC() { delete dialog_.data(); }

bool FileTransferHintWC::dontRemind(platform::ui::UserDefaults& defaults) {
  return defaults.boolForKey("DontRemindFileTransfer");
}

void FileTransferHintWC::showWindow() {
  open_ = true;
  follow();
}

void FileTransferHintWC::follow() {
  if (!dialog_ || !main_) return;
  if (open_ && main_->isVisible() && ContentOf(main_)->isVisible()) {
    if (attached_) setOrigin(hintPosition());
    if (dialog_->isHidden()) dialog_->show();
  } else if (!dialog_->isHidden()) {
    dialog_->hide();
  }
}

void FileTransferHintWC::close() {
  open_ = false;
  if (dialog_) dialog_->hide();
}

QPoint FileTransferHintWC::hintPosition() const {
  if (!main_) return {};
  return ContentOf(main_)->mapToGlobal(QPoint(0, 0));
}

void FileTransferHintWC::setOrigin(QPoint p) {
  if (dialog_) dialog_->move(p + QPoint(kDialogInset, kDialogInset));
}

void FileTransferHintWC::makeKeyAndOrderFront() {
  if (!dialog_ || dialog_->isHidden()) return;
  dialog_->raise();
  dialog_->activateWindow();
}

void FileTransferHintWC::confirm() {
  if (checkbox_->isChecked() && context_.defaults) context_.defaults->setObject("DontRemindFileTransfer", true);
  close();
}

bool FileTransferHintWC::eventFilter(QObject*, QEvent* e) {
  switch (e->type()) {
    case QEvent::Move:
    case QEvent::Resize:
      if (attached_ && open_) setOrigin(hintPosition());
      break;
    case QEvent::Show:
    case QEvent::Hide:
      follow();
      break;
    default:
      break;
  }
  return false;
}
