// The file-transfer hint: shading drawn in-window and a small rounded dialog.
#include "app/views/FileTransferHint.h"

#include <algorithm>

#include <QCheckBox>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QVBoxLayout>

#include "app/Localizer.h"
#include "app/views/Controls.h"
#include "platform/ui/UserDefaults.h"

namespace {

// The area the hint belongs to: the workspace beside the chat column when the window has
// one (the shading stays off the chat panel), else the whole content.
QWidget* ContentOf(QMainWindow* w) {
  if (auto* workspace = w->findChild<QWidget*>("workspaceColumn"); workspace && workspace->isVisible()) return workspace;
  return w->centralWidget() ? w->centralWidget() : w;
}

// A mouse-transparent overlay painting the part of the shading that falls on its parent.
// The gradient is centred on the content area's top-left corner (the layer's y-up start
// point (0, 1)) and reaches the content's width across and 65 % of its height down.
class Shading final : public QWidget {
 public:
  Shading(QWidget* parent, QWidget* content) : QWidget(parent), content_(content) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setObjectName("fileTransferHintShading");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!content_) return;
    QPainter p(this);
    const QPoint origin = mapFromGlobal(content_->mapToGlobal(QPoint(0, 0)));
    const double rx = std::max(1, content_->width()), ry = std::max(1.0, content_->height() * 0.65);
    QRadialGradient g(QPointF(0, 0), 1.0);
    g.setColorAt(0.0, QColor(0, 0, 0, int(0.7 * 255)));
    g.setColorAt(0.1, QColor(0, 0, 0, int(0.7 * 255)));
    g.setColorAt(0.6, QColor(0, 0, 0, int(0.25 * 255)));
    g.setColorAt(0.75, QColor(0, 0, 0, int(0.1 * 255)));
    g.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.translate(origin);
    p.scale(rx, ry);
    const QTransform inv = p.transform().inverted();
    p.fillRect(inv.mapRect(QRectF(rect())), g);
  }

 private:
  QPointer<QWidget> content_;
};

}  // namespace

FileTransferHintWC::FileTransferHintWC(QMainWindow* mainWindow, std::vector<QWidget*> remoteWindows,
                                       FileTransferHintContext context)
    : QObject(mainWindow), main_(mainWindow), context_(std::move(context)) {
  QWidget* content = ContentOf(mainWindow);
  shading_ = new Shading(content, content);
  shading_->setObjectName("fileTransferHintBackgroundView");
  shading_->setGeometry(content->rect());
  for (QWidget* w : remoteWindows) addShading(w);
  content->installEventFilter(this);
  mainWindow->installEventFilter(this);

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
  text_->setTextFormat(Qt::PlainText);
  title_->setTextFormat(Qt::PlainText);
  checkbox_ = new QCheckBox(Localizer::text("IDS_FILE_TRANSFER_HINT_DONT_REMIND").replace("&", "&&"));
  checkbox_->setObjectName("dontRemindCheckbox");
  button_ = new QPushButton(Localizer::text("IDS_FILE_TRANSFER_HINT_CLOSE").replace("&", "&&"));
  button_->setObjectName("confirmButton");
  layout->addWidget(title_);
  layout->addWidget(text_);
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
  connect(button_, &QPushButton::clicked, this, &FileTransferHintWC::confirm);
}

FileTransferHintWC::~FileTransferHintWC() {
  delete shading_.data();
  for (auto& s : remoteShadings_) delete s.data();
  delete dialog_.data();
}

void FileTransferHintWC::addShading(QWidget* remoteWindow) {
  if (!main_ || !remoteWindow) return;
  auto* s = new Shading(remoteWindow, ContentOf(main_));
  s->setGeometry(remoteWindow->rect());
  remoteWindow->installEventFilter(this);
  remoteShadings_.push_back(s);
}

void FileTransferHintWC::setRemoteWindows(const std::vector<QWidget*>& remoteWindows) {
  std::vector<QPointer<QWidget>> kept;
  for (auto& s : remoteShadings_) {
    if (!s) continue;
    QWidget* under = s->parentWidget();
    if (std::find(remoteWindows.begin(), remoteWindows.end(), under) != remoteWindows.end()) {
      kept.push_back(s);
    } else {
      under->removeEventFilter(this);
      delete s.data();
    }
  }
  remoteShadings_ = std::move(kept);
  for (QWidget* w : remoteWindows) {
    const bool shaded = std::any_of(remoteShadings_.begin(), remoteShadings_.end(),
                                    [w](const QPointer<QWidget>& s) { return s && s->parentWidget() == w; });
    if (shaded) continue;
    addShading(w);
    if (isVisible()) {
      remoteShadings_.back()->raise();
      remoteShadings_.back()->show();
    }
  }
}

bool FileTransferHintWC::dontRemind(platform::ui::UserDefaults& defaults) {
  return defaults.boolForKey("DontRemindFileTransfer");
}

void FileTransferHintWC::showWindow() {
  if (!main_) return;
  QWidget* content = ContentOf(main_);
  shading_->setGeometry(content->rect());
  shading_->raise();
  shading_->show();
  for (auto& s : remoteShadings_)
    if (s) {
      s->setGeometry(s->parentWidget()->rect());
      s->raise();
      s->show();
    }
  dialog_->show();
}

bool FileTransferHintWC::isVisible() const { return shading_ && !shading_->isHidden(); }

void FileTransferHintWC::close() {
  if (shading_) shading_->hide();
  for (auto& s : remoteShadings_)
    if (s) s->hide();
  if (dialog_) dialog_->hide();  // the dialog goes with the shading
}

QPoint FileTransferHintWC::hintPosition() const {
  if (!main_) return {};
  return ContentOf(main_)->mapToGlobal(QPoint(0, 0));
}

void FileTransferHintWC::setOrigin(QPoint p) {
  if (dialog_) dialog_->move(p + QPoint(kDialogInset, kDialogInset));
}

void FileTransferHintWC::makeKeyAndOrderFront() {
  if (!dialog_ || !isVisible()) return;
  dialog_->raise();
  dialog_->activateWindow();
}

void FileTransferHintWC::confirm() {
  if (checkbox_->isChecked() && context_.defaults) context_.defaults->setObject("DontRemindFileTransfer", true);
  close();
}

bool FileTransferHintWC::eventFilter(QObject* o, QEvent* e) {
  if (e->type() == QEvent::Resize || e->type() == QEvent::Move) {
    if (main_ && o == ContentOf(main_) && shading_) shading_->setGeometry(ContentOf(main_)->rect());
    for (auto& s : remoteShadings_)
      if (s && o == s->parentWidget()) s->setGeometry(s->parentWidget()->rect());
    if (o == main_ && attached_ && isVisible()) setOrigin(hintPosition());
    if (shading_) shading_->update();
    for (auto& s : remoteShadings_)
      if (s) s->update();
  }
  return false;
}
