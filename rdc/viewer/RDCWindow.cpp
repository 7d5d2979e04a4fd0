/*
 * Hosts one remote picture in a scroll area under a notice label that is hidden until needed, and
 * passes closing, drops and the key chord to the owner. Size and mode changes do not lay the
 * picture out directly: they restart a one-shot timer, and its timeout measures the scroll area,
 * asks ComputePictureLayout for a size and offset, and resizes the view. A second timer shows the
 * window unless setAttached stops it first. The owner pointer may be null and is dropped once the
 * window really closes, after which drops and keys do nothing.
 */
#include "rdc/viewer/RDCWindow.h"

#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/ui/ThreadCheck.h"
#include "rdc/clipboard/FileWalk.h"
#include "rdc/keys/KeyTables.h"
#include "rdc/viewer/RDCView.h"
#include "rdc/viewer/RDCWindowLayout.h"

namespace {

// Stream ids of dropped files count down from the top of the 32-bit range, so they never
// meet the clipboard's file-list numbers, which count up from 1.
std::atomic<int32_t> g_dropStreamId{2147483647};

// The timer belongs to the parent and is returned stopped. Calling start() on a running one begins
// its interval again, which updateLayout and showNotice rely on.
QTimer* OneShot(QObject* parent, int ms) {
  auto* timer = new QTimer(parent);
  timer->setSingleShot(true);
  timer->setInterval(ms);
  return timer;
}

// Whole points for the widget: never more than the layout asked for (a rounding up could
// bring up a scroll bar), with room for the error of the division.
int WholePoints(double v) { return v <= 0 ? 0 : static_cast<int>(std::floor(v + 1e-6)); }

}  // namespace

RDCWindow::RDCWindow(const QRect& contentRect, Timing timing)
    : QWidget(nullptr, Qt::Window), scroll_(new RDCScrollView), view_(new RDCView) {
  setAttribute(Qt::WA_DeleteOnClose, false);  // the front end releases it
  setAcceptDrops(true);
  resize(contentRect.size());
  // A rectangle at (0, 0) counts as having no position, so placement is left to the window system.
  if (!contentRect.topLeft().isNull()) move(contentRect.topLeft());

  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  notice_ = new QLabel(this);
  notice_->setObjectName("notice");
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);
  notice_->setContentsMargins(8, 4, 8, 4);
  notice_->hide();
  box->addWidget(notice_);
  box->addWidget(scroll_);
  view_->resize(contentRect.size());
  view_->setDrawCursor(false);
  scroll_->setWidget(view_);

  resizeTimer_ = OneShot(this, timing.resizeMs);
  connect(resizeTimer_, &QTimer::timeout, this, [this] { layout(); });
  startupTimer_ = OneShot(this, timing.startupMs);
  connect(startupTimer_, &QTimer::timeout, this, [this] { startupTimerFired(); });
  noticeTimer_ = OneShot(this, kNoticeMs);
  connect(noticeTimer_, &QTimer::timeout, notice_, &QWidget::hide);
  resizeTimer_->start();
  startupTimer_->start();
}

void RDCWindow::showNotice(const QString& text) {
  VN_CHECK_MAIN_THREAD();
  notice_->setText(text);
  notice_->show();
  noticeTimer_->start();
}

RDCWindow::~RDCWindow() = default;

RDCClipView* RDCWindow::ClipView() const { return scroll_->clipView(); }

// Stops the start-up timer for either value, so detaching early does not make the window show
// itself either.
void RDCWindow::setAttached(bool attached) {
  VN_CHECK_MAIN_THREAD();
  attached_ = attached;
  startupTimer_->stop();
}

void RDCWindow::startupTimerFired() {
  show();
  raise();
  activateWindow();
}

uint32_t RDCWindow::ErrorCode() const { return view_->errorCode(); }

void RDCWindow::setErrorCode(uint32_t code) {
  VN_CHECK_MAIN_THREAD();
  if (code == view_->errorCode()) return;
  // Must run before the new code is stored, since it tests the old one. Going from one non-zero
  // code to another skips it, so a picture already grey is not darkened again.
  if (view_->errorCode() == 0 && code != 0) view_->distortFrame();
  frameDelivered_ = false;
  view_->setErrorCode(code);
  view_->update();
}

void RDCWindow::setDisplayScalingMode(kelmark::rdc::viewer::DisplayScaling mode) {
  VN_CHECK_MAIN_THREAD();
  scalingMode_ = mode;
  updateLayout();
}

void RDCWindow::updateLayout() {
  VN_CHECK_MAIN_THREAD();
  // A burst of resize events ends in a single layout, one interval after the last of them.
  resizeTimer_->start();
}

void RDCWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateLayout();
}

void RDCWindow::layout() {
  QScrollBar* hbar = scroll_->horizontalScrollBar();
  QScrollBar* vbar = scroll_->verticalScrollBar();
  // Read before the view is resized, because a new size can change the bars' ranges and with them
  // their values.
  const int scrollX = hbar->value(), scrollY = vbar->value();
  const QSize visible = scroll_->viewport()->size();

  kelmark::rdc::viewer::LayoutInput in;
  in.mode = scalingMode_;
  in.visibleWidth = visible.width();
  in.visibleHeight = visible.height();
  // Bars showing now are passed so that the whole area can be rebuilt: a viewport 785 wide beside
  // a bar of 15 counts as 800.
  in.shownVerticalBar = vbar->isVisible() ? vbar->width() : 0;
  in.shownHorizontalBar = hbar->isVisible() ? hbar->height() : 0;
  in.scrollBarExtent = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
  in.scrollX = scrollX;
  in.scrollY = scrollY;
  if (owner_ != nullptr) {
    int32_t w = 0, h = 0;
    owner_->GetMonitorSize(w, h);
    in.hasMonitor = w > 0 && h > 0;
    in.monitorWidth = w;
    in.monitorHeight = h;
  }
  const auto out = kelmark::rdc::viewer::ComputePictureLayout(in);
  size_ = QSizeF(out.width, out.height);
  position_ = QPointF(out.x, out.y);
  // Size and Position keep the exact fractions while the widget gets whole points. A 1920 by 1080
  // monitor fitted inside 1000 by 700 gives 1000 by 562.5, so the view is 562 high.
  view_->resize(WholePoints(out.width), WholePoints(out.height));
  hbar->setValue(scrollX);
  vbar->setValue(scrollY);
}

void RDCWindow::closeEvent(QCloseEvent* event) {
  // -1 stands for no owner as well, so the checks below also guard the use of owner_.
  const int monitorId = owner_ != nullptr ? owner_->GetMonitorId() : -1;
  if (attached_) {
    // Held in the workspace: hidden, not closed.
    hide();
    if (monitorId != -1) owner_->OnWindowHidden(monitorId);
    event->ignore();
    return;
  }
  event->accept();
  if (monitorId != -1) owner_->OnWindowClosed(monitorId);
  owner_ = nullptr;
}

void RDCWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  drag_ = true;
  event->acceptProposedAction();
}

void RDCWindow::dragLeaveEvent(QDragLeaveEvent* event) {
  drag_ = false;
  QWidget::dragLeaveEvent(event);
}

void RDCWindow::dropEvent(QDropEvent* event) {
  drag_ = false;
  event->acceptProposedAction();
  std::vector<std::string> paths;
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  if (!paths.empty()) dropPaths(paths);
}

void RDCWindow::dropPaths(const std::vector<std::string>& paths) {
  VN_CHECK_MAIN_THREAD();
  if (owner_ == nullptr || paths.empty()) return;
  // Pre-decrement, so the first drop gets 2147483646. The number is used up even if the walk finds
  // nothing.
  const int32_t streamId = --g_dropStreamId;
  std::vector<SL::Clipboard_Lite::File::Ptr> list;
  for (const std::string& path : paths) {
    for (const auto& entry : SL::Clipboard_Lite::WalkLocalPath(path)) {
      owner_->SendFileStream(streamId, SL::Clipboard_Lite::File::Create(entry.base, entry.relative), 1);
      list.push_back(SL::Clipboard_Lite::File::Create(entry.base, entry.relative));
    }
  }
  // The list grows with each entry sent, so an empty one means no stream was begun and none needs
  // ending.
  if (list.empty()) return;
  owner_->SendFileStream(streamId, nullptr, 1);
  owner_->SendClipboardFiles(streamId, list);
}

void RDCWindow::sendCtrlAltDel() {
  VN_CHECK_MAIN_THREAD();
  if (owner_ == nullptr) return;
  using kelmark::rdc::keys::VirtualKeyToUsage;
  constexpr uint32_t kKeys[] = {59, 58, 117};  // control, option, forward delete
  // All three go down before the first is released, so the host sees them held together.
  for (uint32_t key : kKeys) owner_->SendKeyDown(VirtualKeyToUsage(key));
  for (uint32_t key : kKeys) owner_->SendKeyUp(VirtualKeyToUsage(key));
}
