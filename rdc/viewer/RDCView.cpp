#include "rdc/viewer/RDCView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QWheelEvent>

#include <cstring>
#include <utility>

#include "platform/ui/ThreadCheck.h"
#include "rdc/protocol/Buffer.h"

RDCView::RDCView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
}

RDCView::~RDCView() = default;

void RDCView::setDrawableSize(const QSize& size) {
  VN_CHECK_MAIN_THREAD();
  if (size == drawableSize_) return;
  picture_ = QImage();
  drawableSize_ = size;
  // The picture's memory is made and faulted in now, while the window waits for its first
  // rectangle: made at that rectangle, a 3840 × 2160 picture's page faults held up the
  // first picture by tens of milliseconds, and by hundreds on a busy machine.
  prepared_ = MakePicture(size);
}

QImage RDCView::MakePicture(const QSize& size) {
  if (size.isEmpty()) return QImage();
  // In memory of a picture's kind (see AllocatePicture): a fresh QImage of a 4K screen
  // would be faulted in 4 KiB at a time.
  const qsizetype line = qsizetype(size.width()) * 4;
  uint8_t* memory = kelmark::rdc::utils::AllocatePicture(size_t(line) * size_t(size.height()));
  if (!memory) return QImage();
  QImage picture(memory, size.width(), size.height(), line, QImage::Format_RGB32,
                 [](void* bytes) { kelmark::rdc::utils::FreePicture(bytes); }, memory);
  if (picture.isNull()) {
    kelmark::rdc::utils::FreePicture(memory);
    return QImage();
  }
  picture.fill(ClearColor());
  return picture;
}

bool RDCView::render(const uint8_t* bytes, size_t length, int64_t stride, int64_t x, int64_t y, int64_t w,
                     int64_t h) {
  VN_CHECK_MAIN_THREAD();
  // Every value may come from the remote side: 64-bit sums, no negative parts.
  if (bytes == nullptr || x < 0 || y < 0 || w <= 0 || h <= 0) return false;
  if (x + w > drawableSize_.width() || y + h > drawableSize_.height()) return false;
  const int64_t row = w * 4;
  if (stride < row || (h - 1) * stride + row > static_cast<int64_t>(length)) return false;
  if (picture_.isNull()) {
    // The picture made at the size change, else (memory was short then) one made now.
    picture_ = prepared_.size() == drawableSize_ ? std::move(prepared_) : MakePicture(drawableSize_);
    prepared_ = QImage();
    if (picture_.isNull()) return false;
  }
  // One copy per row straight into the picture's own pixels (bits() detaches once, if at all).
  uchar* bits = picture_.bits();
  const int64_t line = picture_.bytesPerLine();
  for (int64_t r = 0; r < h; ++r)
    std::memcpy(bits + (y + r) * line + x * 4, bytes + r * stride, static_cast<size_t>(row));
  update(pictureToView(QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h))));
  return true;
}

QRect RDCView::pictureToView(const QRect& area) const {
  if (drawableSize_.isEmpty() || drawableSize_ == size()) return area.intersected(rect());
  const double sx = double(width()) / drawableSize_.width();
  const double sy = double(height()) / drawableSize_.height();
  const QRectF mapped(area.x() * sx, area.y() * sy, area.width() * sx, area.height() * sy);
  return mapped.toAlignedRect().adjusted(-1, -1, 1, 1).intersected(rect());
}

void RDCView::distortFrame() {
  VN_CHECK_MAIN_THREAD();
  if (picture_.isNull()) return;
  // Exact arithmetic on integers: grey = trunc(0.3 R + 0.59 G + 0.11 B), v = trunc(0.6 grey),
  // and on the lighter rows (bit 1 of the row index clear) v = trunc(0.88 v + 30.6).
  for (int y = 0; y < picture_.height(); ++y) {
    uint8_t* p = picture_.scanLine(y);
    const bool lighter = (y & 2) == 0;
    for (int x = 0; x < picture_.width(); ++x, p += 4) {
      const uint32_t grey = ((30u * p[2] + 59u * p[1] + 11u * p[0]) / 100u) & 0xFFu;
      uint32_t v = grey * 6u / 10u;
      if (lighter) v = ((v & 0xFFu) * 88u + 3060u) / 100u;
      p[0] = p[1] = p[2] = static_cast<uint8_t>(v);
    }
  }
}

void RDCView::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (picture_.isNull()) {
    painter.fillRect(event->rect(), ClearColor());
    return;
  }
  const QRect dirty = event->rect();
  if (picture_.size() == size()) {
    painter.drawImage(dirty, picture_, dirty);
    return;
  }
  // Scaled: the picture's pixels under the dirty area (whole pixels), drawn where the whole
  // picture would put them; the painter clips to the dirty area.
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  const double sx = double(picture_.width()) / width();
  const double sy = double(picture_.height()) / height();
  const QRect source = QRectF(dirty.x() * sx, dirty.y() * sy, dirty.width() * sx, dirty.height() * sy)
                           .toAlignedRect()
                           .adjusted(-1, -1, 1, 1)
                           .intersected(picture_.rect());
  const QRectF target(source.x() / sx, source.y() / sy, source.width() / sx, source.height() / sy);
  painter.drawImage(target, picture_, source);
}

RDCClipView::RDCClipView(QWidget* parent) : QWidget(parent) {
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, RDCView::ClearColor());
  setPalette(palette);
  setAutoFillBackground(true);
}

RDCScrollView::RDCScrollView(QWidget* parent) : QScrollArea(parent), clip_(new RDCClipView) {
  setViewport(clip_);
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(false);
  setAlignment(Qt::AlignCenter);  // a picture smaller than the visible area sits in its middle
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, RDCView::ClearColor());
  setPalette(palette);
}

void RDCScrollView::wheelEvent(QWheelEvent* event) {
  event->ignore();  // on to the window
}
