// The picture view and scroll views on Qt's offscreen platform.
#include <QApplication>
#include <QImage>
#include <QPaintEvent>
#include <QRegion>
#include <QScrollBar>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "rdc/viewer/RDCView.h"
#include "tests/support/HugePages.h"
#include "tests/support/qt/QtTestSupport.h"

namespace {

// Pixels of one colour (BGRA), rows `stride` bytes apart.
std::vector<uint8_t> Block(int w, int h, int stride, QColor c, uint8_t alpha = 0xFF) {
  std::vector<uint8_t> bytes(static_cast<size_t>(stride) * h, 0xEE);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &bytes[static_cast<size_t>(y) * stride + x * 4];
      p[0] = c.blue();
      p[1] = c.green();
      p[2] = c.red();
      p[3] = alpha;
    }
  return bytes;
}

QRgb RgbAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

}  // namespace

TEST(RDCView, DrawsRectanglesWhereTheyBelong) {
  RDCView view;
  view.resize(8, 6);
  view.setDrawableSize(QSize(8, 6));
  // A 3 x 2 red block at (2, 1), rows padded to 16 bytes.
  auto red = Block(3, 2, 16, Qt::red);
  ASSERT_TRUE(view.render(red.data(), red.size(), 16, 2, 1, 3, 2));
  QImage shot = view.grab().toImage();
  ASSERT_EQ(shot.size(), QSize(8, 6));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) {
      bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
      EXPECT_EQ(RgbAt(shot, x, y), inside ? QColor(Qt::red).rgb() & 0xFFFFFF : RDCView::ClearColor().rgb() & 0xFFFFFF)
          << x << "," << y;
    }
}

TEST(RDCView, RectanglesOutsideTheDrawableOrShortOfBytesAreIgnored) {
  RDCView view;
  view.setDrawableSize(QSize(8, 6));
  auto blue = Block(8, 6, 32, Qt::blue);
  const int64_t big = std::numeric_limits<int32_t>::max();
  struct Case {
    const char* name;
    int64_t x, y, w, h, stride;
    size_t length;
    bool drawn;
  } cases[] = {
      {"ends at the right and bottom edges", 5, 4, 3, 2, 32, blue.size(), true},
      {"one pixel too wide", 6, 4, 3, 2, 32, blue.size(), false},
      {"one pixel too tall", 5, 5, 3, 2, 32, blue.size(), false},
      {"x + w beyond 32 bits", big, 0, big, 1, 32, blue.size(), false},
      {"negative x", -1, 0, 2, 1, 32, blue.size(), false},
      {"empty", 0, 0, 0, 1, 32, blue.size(), false},
      {"stride shorter than a row", 0, 0, 8, 2, 16, blue.size(), false},
      {"bytes shorter than the rows", 0, 0, 8, 6, 32, blue.size() - 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(view.render(blue.data(), c.length, c.stride, c.x, c.y, c.w, c.h), c.drawn) << c.name;
  EXPECT_EQ(view.picture().pixel(7, 5) & 0xFFFFFF, QColor(Qt::blue).rgb() & 0xFFFFFF);
}

TEST(RDCView, TheSameDrawableSizeKeepsThePictureAnotherClearsIt) {
  RDCView view;
  view.setDrawableSize(QSize(4, 4));
  auto px = Block(1, 1, 4, Qt::green);
  ASSERT_TRUE(view.render(px.data(), px.size(), 4, 0, 0, 1, 1));
  view.setDrawableSize(QSize(4, 4));
  EXPECT_FALSE(view.picture().isNull());
  view.setDrawableSize(QSize(4, 5));
  EXPECT_TRUE(view.picture().isNull());
  view.distortFrame();  // nothing to grey
  EXPECT_TRUE(view.picture().isNull());
}

// The picture's memory is made at the size change, before the first rectangle (whose page
// faults would otherwise hold up the first picture); the first rectangle lands in exactly
// that memory, and a prepared picture of an older size is never used.
TEST(RDCView, ThePictureIsMadeAtTheSizeChangeAndTheFirstRectangleUsesIt) {
  RDCView view;
  view.setDrawableSize(QSize(6, 4));
  ASSERT_EQ(view.preparedPicture().size(), QSize(6, 4));
  EXPECT_TRUE(view.picture().isNull()) << "nothing drawn yet";
  const uchar* memory = view.preparedPicture().constBits();
  auto px = Block(1, 1, 4, Qt::green);
  ASSERT_TRUE(view.render(px.data(), px.size(), 4, 2, 1, 1, 1));
  EXPECT_EQ(view.picture().constBits(), memory);
  EXPECT_TRUE(view.preparedPicture().isNull());
  EXPECT_EQ(RgbAt(view.picture(), 2, 1), QColor(Qt::green).rgb() & 0xFFFFFF);
  EXPECT_EQ(RgbAt(view.picture(), 0, 0), RDCView::ClearColor().rgb() & 0xFFFFFF);

  // A new size prepares anew; the picture drawn at it has the new size.
  view.setDrawableSize(QSize(3, 2));
  ASSERT_EQ(view.preparedPicture().size(), QSize(3, 2));
  ASSERT_TRUE(view.render(px.data(), px.size(), 4, 2, 1, 1, 1));
  EXPECT_EQ(view.picture().size(), QSize(3, 2));
  EXPECT_EQ(RgbAt(view.picture(), 0, 0), RDCView::ClearColor().rgb() & 0xFFFFFF);
}

TEST(RDCView, GreyingGivesBandsOfTwoRowsLighterFirst) {
  RDCView view;
  view.setDrawableSize(QSize(3, 8));
  // Column 0 white, column 1 black, column 2 a colour; alpha 0x7F everywhere.
  std::vector<uint8_t> px;
  for (int y = 0; y < 8; ++y) {
    for (uint8_t v : {255, 255, 255, 0x7F}) px.push_back(v);
    for (uint8_t v : {0, 0, 0, 0x7F}) px.push_back(v);
    for (uint8_t v : {50, 100, 200, 0x7F}) px.push_back(v);  // B, G, R
  }
  ASSERT_TRUE(view.render(px.data(), px.size(), 12, 0, 0, 3, 8));
  view.distortFrame();
  // Colour: grey = trunc(0.3*200 + 0.59*100 + 0.11*50) = 124, v = 74, lighter 95.
  for (int y = 0; y < 8; ++y) {
    const bool lighter = (y % 4) < 2;
    const uint8_t* row = view.picture().constScanLine(y);
    const uint8_t expect[3] = {static_cast<uint8_t>(lighter ? 165 : 153), static_cast<uint8_t>(lighter ? 30 : 0),
                               static_cast<uint8_t>(lighter ? 95 : 74)};
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(row[x * 4 + 0], expect[x]) << x << "," << y;
      EXPECT_EQ(row[x * 4 + 1], expect[x]) << x << "," << y;
      EXPECT_EQ(row[x * 4 + 2], expect[x]) << x << "," << y;
      EXPECT_EQ(row[x * 4 + 3], 0x7F) << "alpha untouched";
    }
  }
}

// Records the areas of the paint events a widget receives.
class PaintAreas : public QObject {
 public:
  explicit PaintAreas(QWidget* w) { w->installEventFilter(this); }
  QRegion painted;
  int events = 0;

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      painted += static_cast<QPaintEvent*>(e)->region();
      ++events;
    }
    return false;
  }
};

TEST(RDCView, ARectangleRepaintsOnlyTheAreaItChanged) {
  struct Case {
    const char* name;
    QSize viewSize;
    QRect expected;  // for a 4 x 2 rectangle at (10, 10) of an 80 x 60 picture
  };
  const Case cases[] = {
      {"unscaled", QSize(80, 60), QRect(10, 10, 4, 2)},
      {"half size", QSize(40, 30), QRect(4, 4, 4, 3)},     // (5, 5, 2, 1), one pixel wider
      {"double size", QSize(160, 120), QRect(19, 19, 10, 6)},  // (20, 20, 8, 4), one pixel wider
  };
  auto green = Block(4, 2, 16, Qt::green);
  auto grey = Block(80, 60, 320, Qt::darkGray);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RDCView view;
    view.resize(c.viewSize);
    view.setDrawableSize(QSize(80, 60));
    ASSERT_TRUE(view.render(grey.data(), grey.size(), 320, 0, 0, 80, 60));
    view.show();
    PaintAreas areas(&view);
    ASSERT_TRUE(vn::test::WaitFor([&] { return view.isVisible(); }));
    vn::test::SpinFor(20);
    areas.painted = QRegion();
    areas.events = 0;

    ASSERT_TRUE(view.render(green.data(), green.size(), 16, 10, 10, 4, 2));
    ASSERT_TRUE(vn::test::WaitFor([&] { return areas.events > 0; }));
    EXPECT_EQ(areas.painted, QRegion(c.expected));
    EXPECT_EQ(view.pictureToView(QRect(10, 10, 4, 2)), c.expected);
    // What is on the screen is what a full repaint shows.
    QImage shot = view.grab().toImage();
    const QPoint mid = c.expected.center();
    EXPECT_EQ(RgbAt(shot, mid.x(), mid.y()), QColor(Qt::green).rgb() & 0xFFFFFF);
  }
}

TEST(RDCScrollView, CentresASmallPicture) {
  RDCScrollView scroll;
  scroll.resize(100, 100);
  auto* view = new RDCView;
  view->resize(10, 10);
  scroll.setWidget(view);
  scroll.show();
  ASSERT_TRUE(vn::test::WaitFor([&] { return view->isVisible(); }));
  EXPECT_EQ(view->geometry().topLeft(), QPoint(45, 45));
}

TEST(RDCScrollView, LeavesTheWheelToTheWindow) {
  RDCScrollView scroll;
  scroll.resize(100, 100);
  auto* view = new RDCView;
  view->resize(50, 1000);  // could scroll vertically
  scroll.setWidget(view);
  scroll.show();
  ASSERT_TRUE(vn::test::WaitFor([&] { return scroll.verticalScrollBar()->maximum() > 0; }));
  QWheelEvent wheel(QPointF(50, 50), QPointF(50, 50), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(scroll.viewport(), &wheel);
  EXPECT_FALSE(wheel.isAccepted());  // so Qt hands it on to the parents, up to the window
  EXPECT_EQ(scroll.verticalScrollBar()->value(), 0);
}

// The picture of a screen lives in memory advised to use huge pages: a fresh 4K picture
// would otherwise be faulted in 4 KiB at a time during the first paint.
TEST(RDCView, ThePictureOfAScreenAsksForHugePages) {
  if (!vn::test::HugePagesOnRequest()) GTEST_SKIP() << "no transparent huge pages on this kernel";
  RDCView view;
  view.resize(640, 360);
  view.setDrawableSize(QSize(1920, 1080));
  const auto block = Block(4, 4, 16, Qt::red);
  ASSERT_TRUE(view.render(block.data(), block.size(), 16, 100, 200, 4, 4));
  const QImage& picture = view.picture();
  EXPECT_TRUE(vn::test::AdvisedHugePages(picture.constBits() + picture.sizeInBytes() / 2));
  EXPECT_EQ(RgbAt(picture, 101, 201), QColor(Qt::red).rgb() & 0xFFFFFF);
  EXPECT_EQ(RgbAt(picture, 0, 0), RDCView::ClearColor().rgb() & 0xFFFFFF);
  // A new size gives a new picture in the same kind of memory.
  view.setDrawableSize(QSize(3840, 2160));
  ASSERT_TRUE(view.render(block.data(), block.size(), 16, 3000, 2000, 4, 4));
  EXPECT_TRUE(vn::test::AdvisedHugePages(view.picture().constBits() + view.picture().sizeInBytes() / 2));
  EXPECT_EQ(RgbAt(view.picture(), 3001, 2001), QColor(Qt::red).rgb() & 0xFFFFFF);
}
