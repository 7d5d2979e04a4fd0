#pragma once
// The view of one remote monitor's picture, and the scroll area around it.
//
// RDCView keeps the monitor's whole picture in one 32-bit image of the drawable size
// (bytes blue, green, red, alpha; alpha is not shown), updates the rectangles that arrive
// and paints the picture scaled to its own size. It greys out the picture when the
// session reports an error and keeps the remote cursor for the window. RDCScrollView is
// the scroll area of the remote-screen window: its viewport (RDCClipView) centres a
// picture smaller than itself, and it never scrolls by wheel (wheel events go on to the
// window, which sends them to the remote side).
//
// Main thread only.
#include <QCursor>
#include <QImage>
#include <QPointF>
#include <QRect>
#include <QScrollArea>
#include <QSize>
#include <QWidget>

#include <cstddef>
#include <cstdint>

class RDCView : public QWidget {
 public:
  explicit RDCView(QWidget* parent = nullptr);
  ~RDCView() override;

  // The picture's size in pixels. A new size discards the picture; the same size keeps it.
  void setDrawableSize(const QSize& size);
  QSize drawableSize() const { return drawableSize_; }

  // Copies one decoded rectangle (x, y, w, h in pixels, y from the top) into the picture:
  // `length` bytes at `bytes`, rows `stride` bytes apart, 4 bytes per pixel. A rectangle
  // that does not lie inside the drawable, or whose bytes would not cover it, is ignored
  // (false). Schedules a repaint of the changed area only (see pictureToView).
  bool render(const uint8_t* bytes, size_t length, int64_t stride, int64_t x, int64_t y, int64_t w, int64_t h);

  // The view's area that shows a rectangle of the picture: the same rectangle when the
  // picture is shown at its size, else the scaled area one pixel wider on every side (the
  // smoothing of a scaled picture reaches into the neighbouring pixels), clipped to the view.
  QRect pictureToView(const QRect& area) const;

  // Greys out the picture in place (darkened grey in alternating bands of two rows, the
  // lighter band first); nothing without a picture.
  void distortFrame();

  // The picture; a null image until the first rectangle after a size change.
  const QImage& picture() const { return picture_; }
  // The memory the next picture will use, made (cleared to ClearColor) when the drawable
  // size changed; a null image once the picture took it or when memory was short.
  const QImage& preparedPicture() const { return prepared_; }

  uint32_t errorCode() const { return errorCode_; }
  void setErrorCode(uint32_t code) { errorCode_ = code; }

  // The remote pointer (shown as the system cursor while the pointer is inside the view).
  void setRemoteCursor(const QCursor& cursor) { remoteCursor_ = cursor; }
  const QCursor& remoteCursor() const { return remoteCursor_; }
  void setCursorPosition(const QPointF& p) { cursorPosition_ = p; }
  QPointF cursorPosition() const { return cursorPosition_; }
  void setDrawCursor(bool draw) { drawCursor_ = draw; }
  bool drawCursor() const { return drawCursor_; }

  // The background where there is no picture.
  static QColor ClearColor() { return QColor(129, 125, 129); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  static QImage MakePicture(const QSize& size);

  QSize drawableSize_;
  QImage picture_;
  QImage prepared_;
  uint32_t errorCode_ = 0;
  QCursor remoteCursor_;
  QPointF cursorPosition_;
  bool drawCursor_ = true;
};

// The visible part of the scroll area.
class RDCClipView : public QWidget {
 public:
  explicit RDCClipView(QWidget* parent = nullptr);
};

class RDCScrollView : public QScrollArea {
 public:
  explicit RDCScrollView(QWidget* parent = nullptr);
  RDCClipView* clipView() const { return clip_; }

 protected:
  void wheelEvent(QWheelEvent* event) override;

 private:
  RDCClipView* clip_;
};
