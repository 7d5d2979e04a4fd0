// The status column's pages and the request banner: building them and the operations the
// shell performs on them.
#include "app/shell/StatusPagesController.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "app/Localizer.h"
#include "app/RequestBanner.h"
#include "app/shell/Selection.h"
#include "app/views/Controls.h"
#include "platform/ui/ThreadCheck.h"

namespace vn::app {

namespace {

QLabel* MakeLabel(QWidget* parent, const char* name, bool wrap) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setWordWrap(wrap);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Pads with zeros to six hex digits: 0x1A2B becomes "#001a2b". Six is a minimum width, so rgb has
// to fit in 24 bits.
QString Hex(uint32_t rgb) { return QStringLiteral("#%1").arg(rgb, 6, 16, QLatin1Char('0')); }

// A QPointer reads as null once its widget is deleted, so a call after the page stack is gone does
// nothing.
template <typename W>
void SetShown(const QPointer<W>& w, bool shown) {
  if (w) w->setVisible(shown);
}

}  // namespace

StatusPagesController::StatusPagesController(StatusPagesActions actions, QObject* parent)
    : QObject(parent), actions_(std::move(actions)) {}

// Adds three new pages on each call, so a stack is to be built once. selectPage and readyPage find
// pages by object name, and a second set would carry the same names.
void StatusPagesController::build(QStackedWidget* pages) {
  VN_CHECK_MAIN_THREAD();
  pages_ = pages;

  // Loading: a spinner with a title and a message.
  auto* loading = new QWidget(pages);
  loading->setObjectName(kPageLoading);
  auto* lv = new QVBoxLayout(loading);
  lv->addStretch(1);
  statusLoadingProgress_ = new VNProgress(loading);
  statusLoadingProgress_->setObjectName("statusLoadingProgress");
  lv->addWidget(statusLoadingProgress_, 0, Qt::AlignHCenter);
  statusTitleTextField_ = MakeLabel(loading, "statusTitleTextField", false);
  statusTitleTextField_->setAlignment(Qt::AlignHCenter);
  // The title font is 1.3 times the label's own size, so 10 points become 13. The local is used
  // again for the error title below.
  QFont title = statusTitleTextField_->font();
  title.setBold(true);
  title.setPointSizeF(title.pointSizeF() * 1.3);
  statusTitleTextField_->setFont(title);
  lv->addWidget(statusTitleTextField_);
  statusMessageTextField_ = MakeLabel(loading, "statusMessageTextField", true);
  statusMessageTextField_->setAlignment(Qt::AlignHCenter);
  lv->addWidget(statusMessageTextField_);
  lv->addStretch(2);
  statusTitleTextField_->setText(Localizer::text("IDS_STATUS_TITLE_CONNECTING"));
  statusMessageTextField_->setText(Localizer::text("IDS_STATUS_TEXT_CONNECTING"));

  // Ready: the request banner and the remote-control strip on top, each as high as its
  // contents; below them a filler that the chat panel's view takes over when it is built.
  auto* ready = new QWidget(pages);
  ready->setObjectName(kPageReady);
  auto* rv = new QVBoxLayout(ready);
  rv->setContentsMargins(0, 0, 0, 0);
  rv->setSpacing(0);

  reqRCView_ = new VN2ReqView(ready);
  reqRCView_->setObjectName("reqRCView");
  auto* bv = new QVBoxLayout(reqRCView_);
  // The top margin reserves kPointerHeight above the text, plus the same 8 pixels as at the
  // bottom.
  bv->setContentsMargins(12, VN2ReqView::kPointerHeight + 8, 12, 8);
  reqRCMsgTextField_ = MakeLabel(reqRCView_, "reqRCMsgTextField", true);
  bv->addWidget(reqRCMsgTextField_);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  reqRCDenyButton_ = new QPushButton(reqRCView_);
  reqRCDenyButton_->setObjectName("reqRCDenyButton");
  reqRCAcceptButton_ = new QPushButton(reqRCView_);
  reqRCAcceptButton_->setObjectName("reqRCAcceptButton");
  reqRCAcceptButton_->setDefault(true);
  buttons->addWidget(reqRCDenyButton_);
  buttons->addWidget(reqRCAcceptButton_);
  bv->addLayout(buttons);
  // An action left empty is skipped, since calling an empty std::function throws. With this as the
  // context, Qt drops the connection if the controller is destroyed before the widgets.
  QObject::connect(reqRCAcceptButton_, &QPushButton::clicked, this, [this] {
    if (actions_.grant) actions_.grant();
  });
  QObject::connect(reqRCDenyButton_, &QPushButton::clicked, this, [this] {
    if (actions_.deny) actions_.deny();
  });
  reqRCView_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  // Hidden until showAccessView decides that there is something to show; the strip below starts
  // the same way.
  reqRCView_->hide();
  rv->addWidget(reqRCView_);

  statusRCView_ = new QWidget(ready);
  statusRCView_->setObjectName("statusRCView");
  statusRCView_->setAttribute(Qt::WA_StyledBackground, true);
  auto* sv = new QHBoxLayout(statusRCView_);
  sv->setContentsMargins(12, 6, 12, 6);
  statusRCIconImageView_ = new QLabel(statusRCView_);
  statusRCIconImageView_->setObjectName("statusRCIconImageView");
  sv->addWidget(statusRCIconImageView_);
  statusRCDescriptionTextField_ = MakeLabel(statusRCView_, "statusRCDescriptionTextField", true);
  sv->addWidget(statusRCDescriptionTextField_, 1);
  disconnectButton_ = new QPushButton(statusRCView_);
  disconnectButton_->setObjectName("disconnectButton");
  disconnectButton_->setText(Localizer::text("IDS_DISCONNECT"));
  sv->addWidget(disconnectButton_);
  QObject::connect(disconnectButton_, &QPushButton::clicked, this, [this] {
    if (actions_.revoke) actions_.revoke();
  });
  statusRCView_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  statusRCView_->hide();
  rv->addWidget(statusRCView_);

  auto* line = new QFrame(ready);
  line->setObjectName("horLine");
  line->setFrameShape(QFrame::HLine);
  horLine_ = line;
  rv->addWidget(horLine_);
  rv->addStretch(1);

  // Error: an icon, a title, a message and one action button.
  auto* error = new QWidget(pages);
  error->setObjectName(kPageError);
  auto* ev = new QVBoxLayout(error);
  ev->addStretch(1);
  auto* icon = new QLabel(error);
  icon->setObjectName("errorIconView");
  icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
  errorIconView_ = icon;
  ev->addWidget(icon, 0, Qt::AlignHCenter);
  errorTitleTextField_ = MakeLabel(error, "errorTitleTextField", true);
  errorTitleTextField_->setAlignment(Qt::AlignHCenter);
  errorTitleTextField_->setFont(title);
  ev->addWidget(errorTitleTextField_);
  errorMessageTextField_ = MakeLabel(error, "errorMessageTextField", true);
  errorMessageTextField_->setAlignment(Qt::AlignHCenter);
  ev->addWidget(errorMessageTextField_);
  errorButton_ = new QPushButton(error);
  errorButton_->setObjectName("errorButton");
  // No error is known yet; showError makes the button visible when its page has a button title.
  errorButton_->hide();
  ev->addWidget(errorButton_, 0, Qt::AlignHCenter);
  ev->addStretch(2);
  // errorAction_ is read at the click, not now, so the button does what the latest showError
  // stored.
  QObject::connect(errorButton_, &QPushButton::clicked, this, [this] {
    if (actions_.errorAction) actions_.errorAction(errorAction_);
  });

  pages->addWidget(loading);
  pages->addWidget(ready);
  pages->addWidget(error);
  // The spinner runs exactly while "Loading" is the page shown.
  QObject::connect(pages, &QStackedWidget::currentChanged, this, [this, pages](int) {
    QWidget* page = pages->currentWidget();
    // The spinner belongs to the "Loading" page and can be deleted before the stack sends its last
    // change.
    if (!statusLoadingProgress_) return;
    if (page && page->objectName() == kPageLoading) statusLoadingProgress_->start();
    else statusLoadingProgress_->stop();
  });
  pages->setCurrentWidget(loading);
  // If the stack was empty, "Loading" became current as the first page added, before the
  // connection was made. setCurrentWidget then changes nothing and sends no signal, so the spinner
  // has to be started here.
  statusLoadingProgress_->start();
}

QWidget* StatusPagesController::readyPage() const {
  // Only direct children are searched, so a widget deeper inside a page that has the same name
  // cannot be taken for the page.
  return pages_ ? pages_->findChild<QWidget*>(kPageReady, Qt::FindDirectChildrenOnly) : nullptr;
}

void StatusPagesController::selectPage(const char* name) {
  if (!pages_) return;
  if (auto* page = pages_->findChild<QWidget*>(name, Qt::FindDirectChildrenOnly)) pages_->setCurrentWidget(page);
}

bool StatusPagesController::pageIs(const char* name) const {
  // QString compares with a C string by content, so name need not be the kPage constant itself.
  return pages_ && pages_->currentWidget() && pages_->currentWidget()->objectName() == name;
}

std::string StatusPagesController::currentPage() const {
  return pages_ && pages_->currentWidget() ? pages_->currentWidget()->objectName().toStdString() : "";
}

void StatusPagesController::showConnectingText() {
  if (statusTitleTextField_) statusTitleTextField_->setText(Localizer::text("IDS_STATUS_TITLE_CONNECTING"));
  if (statusMessageTextField_) statusMessageTextField_->setText(Localizer::text("IDS_STATUS_TEXT_CONNECTING"));
}

void StatusPagesController::showError(const ErrorPage& page) {
  VN_CHECK_MAIN_THREAD();
  selectPage(kPageError);
  errorAction_ = page.action;
  if (errorButton_) {
    errorButton_->setText(page.buttonTitle);
    // An error without a button title has no button to press, though its action is stored all the
    // same.
    errorButton_->setVisible(!page.buttonTitle.isEmpty());
  }
  if (errorTitleTextField_) errorTitleTextField_->setText(page.title);
  if (errorMessageTextField_) errorMessageTextField_->setText(page.message);
}

void StatusPagesController::retitle() {
  if (errorButton_) {
    errorButton_->setText(Localizer::text("IDS_BUTTON_RETRY"));
    errorButton_->adjustSize();
  }
  // The banner texts set here are defaults: showAccessView puts in those of the request whenever a
  // banner is shown.
  if (reqRCMsgTextField_) reqRCMsgTextField_->setText(Localizer::text("IDS_RCRQ_TEXT"));
  SetTitleWithMnemonic(reqRCAcceptButton_, Localizer::text("IDS_RCRQ_BUTTON_ALLOW"));
  SetTitleWithMnemonic(reqRCDenyButton_, Localizer::text("IDS_RCRQ_BUTTON_DENY"));
  if (disconnectButton_) disconnectButton_->setText(Localizer::text("IDS_RC_BUTTON_DISCONNECT"));
}

// The line is shown again, as it is when neither banner nor strip is up. shownOperators_ is not
// cleared here; the next showAccessView replaces it.
void StatusPagesController::hideAccessView() {
  SetShown(reqRCView_, false);
  SetShown(statusRCView_, false);
  SetShown(horLine_, true);
}

void StatusPagesController::showAccessView(const ReqViewState& view) {
  VN_CHECK_MAIN_THREAD();
  // Replaced on every call, even one without a banner, so the set matches the latest decision.
  shownOperators_ = view.shownOperators;
  if (view.banner) {
    if (reqRCMsgTextField_) reqRCMsgTextField_->setText(view.message);
    if (reqRCAcceptButton_) SetTitleWithMnemonic(reqRCAcceptButton_, view.allowTitle);
    if (reqRCDenyButton_) SetTitleWithMnemonic(reqRCDenyButton_, view.denyTitle);
  }
  SetShown(reqRCView_, view.banner);
  // The line is hidden only when the banner stands alone. Banner and strip together, the strip
  // alone, or neither of them all show it.
  SetShown(horLine_, !view.banner || view.strip != StripStyle::Hidden);
  // A hidden strip keeps its old look. A visible one is dressed first and shown at the end, so the
  // old colours do not appear for a moment.
  if (view.strip != StripStyle::Hidden) {
    const StripLook look = LookOf(view.strip);
    const QString description = Localizer::text(look.descriptionKey);
    // The "#statusRCView" selector keeps the colour from passing to the labels and the button
    // inside; the button therefore gets its own sheet below.
    if (statusRCView_) statusRCView_->setStyleSheet(QStringLiteral("#statusRCView { background: %1; }").arg(Hex(look.background)));
    if (statusRCIconImageView_) {
      statusRCIconImageView_->setPixmap(QPixmap(QStringLiteral(":/images/%1.png").arg(look.icon)));
      // A QPixmap does not keep the name it was loaded from, so a property records which icon is
      // shown.
      statusRCIconImageView_->setProperty("iconName", look.icon);
    }
    if (statusRCDescriptionTextField_) {
      statusRCDescriptionTextField_->setText(description);
      statusRCDescriptionTextField_->setToolTip(description);
    }
    if (disconnectButton_) {
      disconnectButton_->setStyleSheet(QStringLiteral("background: %1;").arg(Hex(look.background)));
      disconnectButton_->setToolTip(Localizer::text(look.disconnectTooltipKey));
    }
  }
  SetShown(statusRCView_, view.strip != StripStyle::Hidden);
}

// isHidden tells whether the strip itself was hidden. isVisible would also be false while another
// page is shown instead of "Ready", although the strip is still set to show.
bool StatusPagesController::stripShown() const { return statusRCView_ && !statusRCView_->isHidden(); }

QString StatusPagesController::errorMessage() const {
  return errorMessageTextField_ ? errorMessageTextField_->text() : QString();
}

}  // namespace vn::app
