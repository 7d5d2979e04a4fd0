#include "app/views/UpdateDialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "app/Localizer.h"
#include "platform/bundle/Bundle.h"

namespace {

QString Fill(QString text, const QString& version, const QString& installed) {
  text.replace("{appname}", QString::fromStdString(platform::bundle::Get().bundleName));
  text.replace("{version}", version);
  text.replace("{installed}", installed);
  return text;
}

QLabel* Title(QWidget* parent, const char* name) {
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  QFont f = l->font();
  f.setBold(true);
  f.setPointSizeF(f.pointSizeF() * 1.2);
  l->setFont(f);
  l->setWordWrap(true);
  return l;
}

QPushButton* Button(QWidget* parent, const char* name, const char* key) {
  auto* b = new QPushButton(Localizer::text(key), parent);
  b->setObjectName(name);
  return b;
}

// A row of buttons: those of `left`, a stretch, those of `right`.
QHBoxLayout* ButtonRow(std::initializer_list<QWidget*> left, std::initializer_list<QWidget*> right) {
  auto* row = new QHBoxLayout();
  for (QWidget* w : left) row->addWidget(w);
  row->addStretch(1);
  for (QWidget* w : right) row->addWidget(w);
  return row;
}

// A page of the stack. While another page is shown it asks for no room: a stack is
// otherwise as large as its largest page, and the progress and message pages would be as
// tall as the offer with its release notes.
class Page : public QWidget {
 public:
  using QWidget::QWidget;
  QSize sizeHint() const override { return isHidden() ? QSize(0, 0) : QWidget::sizeHint(); }
  QSize minimumSizeHint() const override { return isHidden() ? QSize(0, 0) : QWidget::minimumSizeHint(); }
  int heightForWidth(int width) const override { return isHidden() ? 0 : QWidget::heightForWidth(width); }
};

// Splits a text into its first line (the title) and the rest.
std::pair<QString, QString> TitleAndMessage(const QString& text) {
  const qsizetype nl = text.indexOf('\n');
  if (nl < 0) return {text, QString()};
  return {text.left(nl), text.mid(nl + 1).trimmed()};
}

}  // namespace

UpdateDialog::UpdateDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("updateDialog");
  setWindowTitle(Localizer::text("IDS_MENU_CHECK_UPDATES").remove(QChar(0x2026)));
  setMinimumWidth(480);
  auto* layout = new QVBoxLayout(this);
  pages_ = new QStackedWidget(this);
  pages_->setObjectName("updatePages");
  layout->addWidget(pages_);

  // Offer.
  auto* offer = new Page(pages_);
  offer->setObjectName("offerPage");
  auto* ol = new QVBoxLayout(offer);
  offerTitle_ = Title(offer, "offerTitle");
  offerText_ = new QLabel(offer);
  offerText_->setObjectName("offerText");
  offerText_->setWordWrap(true);
  notes_ = new QPlainTextEdit(offer);
  notes_->setObjectName("releaseNotes");
  notes_->setReadOnly(true);
  notes_->setMinimumHeight(140);
  packagedNote_ = new QLabel(Localizer::text("IDS_UPDATE_PACKAGED_NOTE"), offer);
  packagedNote_->setObjectName("packagedNote");
  packagedNote_->setWordWrap(true);
  auto* skip = Button(offer, "skipButton", "IDS_UPDATE_SKIP");
  auto* later = Button(offer, "laterButton", "IDS_UPDATE_LATER");
  install_ = Button(offer, "installButton", "IDS_UPDATE_INSTALL");
  install_->setDefault(true);
  ol->addWidget(offerTitle_);
  ol->addWidget(offerText_);
  ol->addWidget(notes_, 1);
  ol->addWidget(packagedNote_);
  ol->addLayout(ButtonRow({skip}, {later, install_}));
  pages_->addWidget(offer);
  connect(install_, &QPushButton::clicked, this, &UpdateDialog::installClicked);
  connect(later, &QPushButton::clicked, this, &UpdateDialog::laterClicked);
  connect(skip, &QPushButton::clicked, this, &UpdateDialog::skipClicked);

  // Progress.
  auto* progressPage = new Page(pages_);
  progressPage->setObjectName("progressPage");
  auto* pl = new QVBoxLayout(progressPage);
  progressText_ = Title(progressPage, "progressText");
  progress_ = new QProgressBar(progressPage);
  progress_->setObjectName("updateProgress");
  cancel_ = Button(progressPage, "cancelButton", "IDS_UPDATE_CANCEL");
  pl->addWidget(progressText_);
  pl->addWidget(progress_);
  pl->addStretch(1);
  pl->addLayout(ButtonRow({}, {cancel_}));
  pages_->addWidget(progressPage);
  connect(cancel_, &QPushButton::clicked, this, &UpdateDialog::cancelClicked);

  // Message.
  auto* message = new Page(pages_);
  message->setObjectName("messagePage");
  auto* ml = new QVBoxLayout(message);
  messageTitle_ = Title(message, "messageTitle");
  messageText_ = new QLabel(message);
  messageText_->setObjectName("messageText");
  messageText_->setWordWrap(true);
  auto* ok = new QPushButton(QString::fromStdString(Localizer::okButtonTitle()), message);
  ok->setObjectName("okButton");
  ok->setDefault(true);
  ml->addWidget(messageTitle_);
  ml->addWidget(messageText_);
  ml->addStretch(1);
  ml->addLayout(ButtonRow({}, {ok}));
  pages_->addWidget(message);
  connect(ok, &QPushButton::clicked, this, &QDialog::hide);
}

void UpdateDialog::showOffer(const QString& version, const QString& installed, const QString& notes,
                             Copy copy) {
  const bool selfInstall = copy == Copy::Installed;
  const auto [title, text] = TitleAndMessage(Fill(Localizer::text("IDS_UPDATE_AVAILABLE"), version, installed));
  offerTitle_->setText(title);
  offerText_->setText(text);
  notes_->setPlainText(notes);
  notes_->setVisible(!notes.isEmpty());
  install_->setText(Localizer::text(selfInstall ? "IDS_UPDATE_INSTALL" : "IDS_UPDATE_OPEN_DOWNLOAD_PAGE"));
  packagedNote_->setText(
      Localizer::text(copy == Copy::SystemPackage ? "IDS_UPDATE_PACKAGED_NOTE" : "IDS_UPDATE_NOT_INSTALLED_NOTE"));
  packagedNote_->setVisible(!selfInstall);
  showPage(0);
  show();
  raise();
  activateWindow();
}

void UpdateDialog::showProgress(const QString& version, uint64_t done, uint64_t total, bool installing) {
  progressText_->setText(
      Fill(Localizer::text(installing ? "IDS_UPDATE_INSTALLING" : "IDS_UPDATE_DOWNLOADING"), version, {}));
  if (installing || total == 0) {
    progress_->setRange(0, 0);
  } else {
    // Per mille: a package's byte count does not fit the bar's int.
    progress_->setRange(0, 1000);
    progress_->setValue(static_cast<int>(std::min<uint64_t>(done, total) * 1000 / total));
  }
  cancel_->setEnabled(!installing);
  showPage(1);
  show();
}

void UpdateDialog::showMessage(const QString& text) {
  const auto [title, message] = TitleAndMessage(text);
  messageTitle_->setText(title);
  messageText_->setText(message);
  showPage(2);
  show();
  raise();
  activateWindow();
}

void UpdateDialog::showPage(int index) {
  // The dialog fits a page when it comes, not on each progress step (a size the user chose
  // stays while the page does).
  if (pages_->currentIndex() == index && isVisible()) return;
  pages_->setCurrentIndex(index);
  pages_->updateGeometry();
  layout()->activate();
  // The height for the width the dialog has or will have: the size hint's own width is that
  // of the labels unwrapped, far narrower, and their wrapped height at it far taller.
  const int w = std::max({isVisible() ? width() : 0, minimumWidth(), sizeHint().width()});
  const int h = hasHeightForWidth() ? heightForWidth(w) : sizeHint().height();
  resize(w, std::max(h, minimumSizeHint().height()));
}
