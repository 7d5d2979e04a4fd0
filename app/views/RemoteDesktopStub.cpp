// Placeholder panes and the slot of an embedded remote screen.
#include "app/views/RemoteDesktopStub.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>


#include "app/Localizer.h"
#include "app/SessionPanel.h"
#include "app/views/Controls.h"
#include "rdc/viewer/RDCView.h"
#include "rdc/viewer/RDCWindow.h"

// Supplies the placeholder panes for status and errors, and the slot that keeps a remote window
// lying over itself. An error code becomes text, is split into title and message, and ends in the
// labels of the error pane. The controller has two panes, and setStatus and setError decide which
// is current by hiding the children of one and showing those of the other. The slot turns show,
// move and resize events, its own and its ancestors', into syncWindow, which places the remote
// window first and then centres the overlay pane on the picture.
std::optional<QString> mapErrorCode(const std::string& code) {
  const vn::app::ErrorCodeText* entry = vn::app::FindErrorCodeText(code);
  if (!entry) return std::nullopt;
  return vn::app::ErrorCodeTextOf(*entry);
}

// The table wins: the text for "hub/offline" is used only when the table has no entry for that
// code. For other codes the code itself goes into the generic text, so an unlisted "a/b" shows up
// there in place of {error}.
QString errorTextForCode(const std::string& code) {
  if (auto text = mapErrorCode(code)) return *text;
  if (code == "hub/offline") return Localizer::text("IDS_ERROR_OP_OFFLINE");
  return QString::fromStdString(VNReplace(Localizer::localizedStringForKey("IDS_ERROR_OP_GENERIC"), "{error}", code));
}

// ---- VNRemoteDesktopStubView ----

VNRemoteDesktopStubView::VNRemoteDesktopStubView(QWidget* parent)
    : QWidget(parent), background_(VNColor::colorWithInt(0xF1F3F4)), root_(new QWidget(this)) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(24, 24, 24, 24);
  outer->addStretch(1);
  outer->addWidget(root_);
  outer->addStretch(1);
  // The rounded fill leaves the corners unpainted, so the widget must not promise Qt that it
  // paints every pixel.
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

// Wrapped labels grow taller as the pane gets narrower, so the height is worked out for the
// present width of the root, or for its hinted width before it has one. The result covers the root
// view only, without the 24 px margins around it.
int VNRemoteDesktopStubView::fittingHeight() const {
  const int w = root_->width() > 0 ? root_->width() : root_->sizeHint().width();
  return root_->layout() && root_->layout()->hasHeightForWidth() ? root_->layout()->heightForWidth(w)
                                                                  : root_->sizeHint().height();
}

void VNRemoteDesktopStubView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath clip;
  clip.addRoundedRect(QRectF(rect()), radius_, radius_);
  p.fillPath(clip, background_);
  if (edge_) {
    // Inset from the pane's bounds, so a partial redraw draws the same border.
    p.setPen(QPen(*edge_, 2));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(8, 8, -8, -8), 4, 4);
  }
}

// ---- VNRemoteDesktopStubViewController ----

namespace {

// A wrapping label that asks for the width of its text on one line: a title between two
// stretches keeps one line while the pane has the room, and wraps only in a narrow one.
class PaneTextLabel : public QLabel {
 public:
  using QLabel::QLabel;
  // If the text needs 300 px and there are no margins, line is 301. Against a wrapped hint 200
  // wide the label asks for 301 and the height at that width; against a hint of 320 the wrapped
  // hint stands.
  QSize sizeHint() const override {
    const QSize wrapped = QLabel::sizeHint();
    const QMargins m = contentsMargins();
    const int line = fontMetrics().horizontalAdvance(text()) + 2 * margin() + m.left() + m.right() + 1;
    if (line <= wrapped.width()) return wrapped;
    return QSize(line, heightForWidth(line));
  }
};

QLabel* PaneLabel(QWidget* parent, int pointSize, bool bold) {
  auto* label = new PaneTextLabel(parent);
  label->setWordWrap(true);
  QFont f = label->font();
  f.setPointSize(pointSize);
  f.setBold(bold);
  label->setFont(f);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

// Hides the contents and not the pane, which keeps its place and background. Only direct children
// of the root are switched, so a widget deeper down, such as the spinner inside its slot, needs
// its own call.
void SetChildrenVisible(VNRemoteDesktopStubView* pane, bool visible) {
  for (auto* w : pane->rootView()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) w->setVisible(visible);
}

}  // namespace

VNRemoteDesktopStubViewController::VNRemoteDesktopStubViewController()
    : statusView_(new VNRemoteDesktopStubView), errorView_(new VNRemoteDesktopStubView) {
  statusView_->setObjectName("statusView");
  errorView_->setObjectName("errorView");

  auto* root = statusView_->rootView();
  // The spinner sits in no layout of its own. This holder takes part in the header row instead,
  // and setStatus gives it the size of the spinner image or shrinks it to nothing.
  progressSlot_ = new QWidget(root);
  progressSlot_->setObjectName("statusLoadingProgressSlot");
  progress_ = new VNProgress(progressSlot_);
  progress_->setObjectName("statusLoadingProgress");
  statusTitle_ = PaneLabel(root, 16, true);
  statusTitle_->setObjectName("statusTitleTextField");
  statusMessage_ = PaneLabel(root, 12, false);
  statusMessage_->setObjectName("statusMessageTextField");
  statusMessage_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addStretch(1);
  header->addWidget(progressSlot_);
  header->addWidget(statusTitle_);
  header->addStretch(1);
  auto* col = new QVBoxLayout(root);
  col->setSpacing(10);
  col->addLayout(header);
  col->addWidget(statusMessage_);

  auto* eroot = errorView_->rootView();
  errorTitle_ = PaneLabel(eroot, 16, true);
  errorTitle_->setObjectName("errorTitleTextField");
  errorTitle_->setAlignment(Qt::AlignCenter);
  errorMessage_ = PaneLabel(eroot, 12, false);
  errorMessage_->setObjectName("errorMessageTextField");
  errorMessage_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  errorAction_ = new QPushButton(eroot);
  errorAction_->setObjectName("errorActionButton");
  // The function is looked up at the time of the click, so setErrorAction can replace it without
  // connecting again. The destructor deletes the pane together with this button, so the captured
  // pointer does not outlive the controller.
  QObject::connect(errorAction_, &QPushButton::clicked, [this] {
    if (errorActionFn_) errorActionFn_();
  });
  auto* ecol = new QVBoxLayout(eroot);
  ecol->setSpacing(10);
  ecol->addWidget(errorTitle_);
  ecol->addWidget(errorMessage_);
  ecol->addWidget(errorAction_, 0, Qt::AlignHCenter);

  // Until the first setStatus or setError the current pane is the status pane, showing its
  // background and no contents.
  current_ = statusView_;
  SetChildrenVisible(statusView_, false);
  SetChildrenVisible(errorView_, false);
}

// A QPointer reads null once a parent has destroyed its pane, and deleting null does nothing. With
// plain pointers this would delete such a pane twice.
VNRemoteDesktopStubViewController::~VNRemoteDesktopStubViewController() {
  // A pane still in a layout goes with it; one that was taken out (or never placed) is ours.
  delete statusView_.data();
  delete errorView_.data();
}

void VNRemoteDesktopStubViewController::setStatus(const QString& title, const QString& description, bool progress) {
  // The label pointers are plain and dangle once their pane is destroyed. Both panes are checked
  // because the code below touches widgets in each of them.
  if (!statusView_ || !errorView_) return;
  progress ? progress_->start() : progress_->stop();
  statusTitle_->setText(title);
  statusMessage_->setText(description);
  current_ = statusView_;
  SetChildrenVisible(errorView_, false);
  SetChildrenVisible(statusView_, true);
  progress_->setVisible(progress);
  const int slotWidth = progress ? progress_->progressImage().width() : 0;
  progressSlot_->setFixedSize(slotWidth, progress ? progress_->progressImage().height() : 0);
  progress_->setGeometry(0, 0, slotWidth, progressSlot_->height());
  // Without a spinner the title stays centred in the pane.
  statusTitle_->setAlignment(progress ? (Qt::AlignLeading | Qt::AlignVCenter) : Qt::AlignCenter);
}

void VNRemoteDesktopStubViewController::setError(const QString& title, const QString& description) {
  if (!statusView_ || !errorView_) return;
  errorTitle_->setText(title);
  errorMessage_->setText(description);
  current_ = errorView_;
  SetChildrenVisible(statusView_, false);
  SetChildrenVisible(errorView_, true);
  // Showing all the children has just shown the button too, so it is hidden again here when there
  // is no action. This must stay after SetChildrenVisible.
  errorAction_->setVisible(bool(errorActionFn_));
}

void VNRemoteDesktopStubViewController::setErrorAction(const QString& title, std::function<void()> action) {
  if (!statusView_ || !errorView_) return;
  errorActionFn_ = std::move(action);
  errorAction_->setText(title);
  // While the status pane is current the button stays hidden, and the next setError shows it if an
  // action is set.
  errorAction_->setVisible(current_ == errorView_ && errorActionFn_);
}

void VNRemoteDesktopStubViewController::setError(const std::string& code) {
  const QString text = errorTextForCode(code);
  if (text.isEmpty()) return setError(QString(), text);
  auto [title, message] = vn::app::SplitTitleAndMessage(text);
  setError(title, message);
}

void VNRemoteDesktopStubViewController::setBackgroundColor(const QColor& background, std::optional<QColor> edge,
                                                           double corners) {
  // No labels are touched here, so each pane is checked by itself and a surviving one still gets
  // its colours.
  for (auto* pane : {statusView_.data(), errorView_.data()}) {
    if (!pane) continue;
    pane->setBackgroundColor(background);
    pane->setEdgeColor(edge);
    pane->setCornerRadius(corners);
  }
}

void VNRemoteDesktopStubViewController::setForegroundTitleColor(const QColor& title, const QColor& text) {
  if (!statusView_ || !errorView_) return;
  for (auto* label : {statusTitle_, errorTitle_}) label->setStyleSheet(QStringLiteral("color: %1").arg(title.name()));
  for (auto* label : {statusMessage_, errorMessage_})
    label->setStyleSheet(QStringLiteral("color: %1").arg(text.name()));
}

// The search covers the whole tree below root, but not root itself. A widget without a parent is a
// window of its own, so each pane is hidden before it is taken out.
void ReleaseStubPanes(QWidget* root) {
  if (!root) return;
  for (auto* pane : root->findChildren<VNRemoteDesktopStubView*>()) {
    pane->hide();
    pane->setParent(nullptr);
  }
}

// ---- VNRemoteDesktopView ----

VNRemoteDesktopView::VNRemoteDesktopView(RDCWindow* window, const std::optional<QString>& title,
                                         const std::optional<QString>& text, QWidget* parent)
    : QWidget(parent), window_(window) {
  setObjectName("remoteDesktopView");
  // Without a window or either text overlay_ stays null, and the methods that deal with the
  // overlay return early.
  if (window && title && text) {
    overlay_ = std::make_unique<VNRemoteDesktopStubViewController>();
    overlay_->setError(*title, *text);
    overlay_->setBackgroundColor(QColor(0, 0, 0), VNColor::colorWithInt(0x898989), 10);
    overlay_->setForegroundTitleColor(VNColor::colorWithInt(0xFFFFFF), VNColor::colorWithInt(0xD7D7D7));
    auto* pane = overlay_->currentView();
    pane->setObjectName("errorOverlay");
    // Changing the parent hides a widget, so show() has to follow. Only the error pane moves into
    // the remote window; the status pane stays parentless until the controller deletes it.
    pane->setParent(window);
    pane->setAttribute(Qt::WA_OpaquePaintEvent, false);
    pane->show();
    pane->raise();
    // The viewport can change its size while the window keeps its own, for example when scroll
    // bars appear, and the overlay is centred on the viewport.
    if (auto* scroll = window->ScrollView()) scroll->viewport()->installEventFilter(this);
  }
}

RDCWindow* VNRemoteDesktopView::rdcWindow() const { return window_; }

VNRemoteDesktopView::~VNRemoteDesktopView() {
  if (window_ && window_->ScrollView()) window_->ScrollView()->viewport()->removeEventFilter(this);
  // The overlay's panes live in the remote window (or went with it): the controller
  // deletes those still there.
  overlay_.reset();
}

void VNRemoteDesktopView::setRetry(std::function<void()> retry) {
  if (!overlay_) return;
  overlay_->setErrorAction(Localizer::text("IDS_BUTTON_RETRY"), std::move(retry));
  // The button adds to the height of the pane, so the overlay is measured and centred again.
  placeOverlay();
}

void VNRemoteDesktopView::setErrorVisible(bool visible) {
  if (!overlay_) return;
  errorVisible_ = visible;
  if (auto* pane = overlay_->currentView()) pane->setVisible(visible);
}

void VNRemoteDesktopView::watchAncestors() {
  // A child's own move event does not fire when an ancestor or the top-level moves.
  for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
    w->removeEventFilter(this);
    w->installEventFilter(this);
  }
}

void VNRemoteDesktopView::syncWindow() {
  if (!window_ || !isVisible()) return;
  const QRect global(mapToGlobal(QPoint(0, 0)), size());
  // The slot's rectangle is in screen coordinates: a slot of 800x600 whose corner is at (100, 50)
  // on the screen gives the window just that geometry. An equal geometry is not set again.
  if (window_->geometry() != global) window_->setGeometry(global);
  placeOverlay();
}

void VNRemoteDesktopView::placeOverlay() {
  if (!overlay_ || !window_) return;
  auto* pane = overlay_->currentView();
  if (!pane) return;
  QRect anchor = window_->rect();
  if (auto* scroll = window_->ScrollView()) {
    auto* vp = scroll->viewport();
    anchor = QRect(vp->mapTo(window_.data(), QPoint(0, 0)), vp->size());
  }
  // The size takes two passes, because the text height depends on the width: the first gives the
  // width, which is fixed on the pane, and the second uses the height measured after that.
  const QSizeF size = vn::app::OverlaySize(width(), 0);
  const int w = static_cast<int>(size.width());
  pane->setFixedWidth(w);
  const QSizeF full = vn::app::OverlaySize(width(), pane->fittingHeight());
  const int h = static_cast<int>(full.height());
  pane->setFixedHeight(h);
  // For an anchor at (0, 0) of 800x600, QRect puts the centre at (399, 299), so a pane of 400x100
  // goes to (199, 249).
  pane->setGeometry(anchor.center().x() - w / 2, anchor.center().y() - h / 2, w, h);
  pane->raise();
}

void VNRemoteDesktopView::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  syncWindow();
}

void VNRemoteDesktopView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  syncWindow();
}

void VNRemoteDesktopView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  watchAncestors();
  syncWindow();
}

bool VNRemoteDesktopView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Move || e->type() == QEvent::Resize) {
    // A change of the viewport moves only the overlay. Calling syncWindow for it would set the
    // window's geometry in answer to an event that the window's own resizing can cause.
    if (window_ && window_->ScrollView() && watched == window_->ScrollView()->viewport())
      placeOverlay();
    else
      syncWindow();
  } else if (e->type() == QEvent::ParentChange && watched != this) {
    // An ancestor has a new parent, so the chain above it may hold widgets that are not watched
    // yet.
    watchAncestors();
  }
  // The slot only observes; the watched widgets still get their events.
  return false;
}
