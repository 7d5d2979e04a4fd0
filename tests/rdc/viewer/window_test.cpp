// The remote-screen window on Qt's offscreen platform.
#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "rdc/viewer/RDCView.h"
#include "rdc/viewer/RDCWindow.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"

namespace fs = std::filesystem;

namespace {

// Stands in for the window's owner and turns each event callback into one line of calls, so a test
// can compare content and order in a single vector check. The two getters record nothing; their
// values come from public fields that a test can change before the window asks. Tests declare the
// owner ahead of the window, which is handed a plain pointer to it, so the window is destroyed
// first.
class FakeOwner : public RDCWindowOwner {
 public:
  int monitorId = 4;
  int32_t width = 1920, height = 1080;
  std::vector<std::string> calls;

  int GetMonitorId() override { return monitorId; }
  void GetMonitorSize(int32_t& w, int32_t& h) override {
    w = width;
    h = height;
  }
  void SendFileStream(int32_t id, const SL::Clipboard_Lite::File::Ptr& file, int flag) override {
    // A null file marks the end of a stream, so it must be tested before its name is read.
    calls.push_back("stream " + std::to_string(id) + " " + (file ? file->GetRelative() : "<end>") + " " +
                    std::to_string(flag));
  }
  void SendClipboardFiles(int32_t id, const std::vector<SL::Clipboard_Lite::File::Ptr>& files) override {
    std::string s = "files " + std::to_string(id);
    for (const auto& f : files) s += " " + f->GetRelative();
    calls.push_back(s);
  }
  void OnWindowHidden(int id) override { calls.push_back("hidden " + std::to_string(id)); }
  void OnWindowClosed(int id) override { calls.push_back("closed " + std::to_string(id)); }
  void SendKeyDown(uint32_t usage) override { calls.push_back("down " + std::to_string(usage)); }
  void SendKeyUp(uint32_t usage) override { calls.push_back("up " + std::to_string(usage)); }
};

// Short enough for a test to wait until the startup timer shows the window.
constexpr RDCWindow::Timing kQuick{/*startupMs=*/20, /*resizeMs=*/1};
// A minute is far longer than these tests should take, so the startup timer stays out of the way
// and the test itself decides when the window is shown. The layout delay is still only 1 ms.
constexpr RDCWindow::Timing kNeverShown{/*startupMs=*/60000, /*resizeMs=*/1};

// Shows the window and waits until its layout has run.
void ShowAndSettle(RDCWindow& w) {
  w.show();
  // An inactive resize timer means no layout is pending. A failed ASSERT here leaves only this
  // helper; the calling test goes on to its own checks.
  ASSERT_TRUE(vn::test::WaitFor([&] { return w.isVisible() && !w.resizeTimer()->isActive(); }));
  // Resize events that arrive after showing may start the timer again. Running the event loop for
  // 20 ms lets them in before the second wait.
  vn::test::SpinFor(20);
  ASSERT_TRUE(vn::test::WaitFor([&] { return !w.resizeTimer()->isActive(); }));
}

}  // namespace

// Lays out a 1920 x 1080 monitor in a 1000 x 1000 window once per mode. Fitting the width gives
// 1000 / (16/9) = 562.5 in height, and half of the remaining 437.5 puts the picture at y = 218.75.
// Fitting inside gives the same, since the width is the tighter limit.
TEST(RDCWindow, ScalingModesGiveTheViewSizesOfTheTable) {
  // The bar's thickness depends on the style, so it is asked for, not written down. With 16, for
  // example, FitHeight leaves 984 in height and 984 x 16/9 = 1749.33 in width, which needs the
  // horizontal bar.
  const int s = QApplication::style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  const double a = 1920.0 / 1080.0;
  using D = kelmark::rdc::viewer::DisplayScaling;
  struct Row {
    D mode;
    double w, h, x, y;
  } rows[] = {
      {D::Unscaled, 1920, 1080, 0, 0},                   // scroll bars take over
      {D::FitWidth, 1000, 562.5, 0, 218.75},
      {D::FitHeight, a * (1000 - s), 1000.0 - s, 0, 0},  // too wide, room for the bar
      {D::FitInside, 1000, 562.5, 0, 218.75},
      {static_cast<D>(42), 1000, 1000, 0, 0},            // stretch
  };
  for (const Row& r : rows) {
    FakeOwner owner;
    // A new window for each row keeps the mode and layout of one row from reaching the next.
    RDCWindow window(QRect(0, 0, 1000, 1000), kNeverShown);
    window.setOwner(&owner);
    window.setDisplayScalingMode(r.mode);
    // Setting the mode only schedules the layout; the sizes are valid once the timer has fired,
    // which is why they are read after ShowAndSettle.
    EXPECT_TRUE(window.resizeTimer()->isActive());
    ShowAndSettle(window);
    EXPECT_EQ(window.size(), QSize(1000, 1000)) << int(r.mode);
    EXPECT_DOUBLE_EQ(window.Size().width(), r.w) << int(r.mode);
    EXPECT_DOUBLE_EQ(window.Size().height(), r.h) << int(r.mode);
    EXPECT_DOUBLE_EQ(window.Position().x(), r.x) << int(r.mode);
    EXPECT_DOUBLE_EQ(window.Position().y(), r.y) << int(r.mode);
    // The widget has whole pixels and drops the fraction, so 562.5 becomes 562. The small addition
    // keeps a product that should be whole, but lands just below it in floating point, from losing
    // a pixel.
    EXPECT_EQ(window.ImageView()->size(), QSize(int(r.w + 1e-6), int(r.h + 1e-6))) << int(r.mode);
    // Where the scroll area really put the picture.
    EXPECT_NEAR(window.ImageView()->x(), r.x, 1.0) << int(r.mode);
    // Widget positions are whole numbers, so 218.75 can only be met to within a pixel.
    EXPECT_NEAR(window.ImageView()->y(), r.y, 1.0) << int(r.mode);
  }
}

// With no owner there is no monitor size to scale from, so even Unscaled gives the picture the
// window's 640 x 480. The chosen mode is still kept and reads back unchanged.
TEST(RDCWindow, WithoutAnOwnerThePictureFillsTheWindow) {
  RDCWindow window(QRect(0, 0, 640, 480), kNeverShown);
  window.setDisplayScalingMode(kelmark::rdc::viewer::DisplayScaling::Unscaled);
  ShowAndSettle(window);
  EXPECT_EQ(window.ImageView()->size(), QSize(640, 480));
  EXPECT_EQ(window.DisplayScalingMode(), kelmark::rdc::viewer::DisplayScaling::Unscaled);
}

TEST(RDCWindow, TimersAndShowingOnItsOwn) {
  RDCWindow defaults(QRect(0, 0, 100, 100));
  EXPECT_EQ(defaults.startupTimer()->interval(), 500);
  EXPECT_EQ(defaults.resizeTimer()->interval(), 100);
  EXPECT_TRUE(defaults.startupTimer()->isSingleShot());
  EXPECT_TRUE(defaults.resizeTimer()->isSingleShot());
  EXPECT_TRUE(defaults.startupTimer()->isActive());
  EXPECT_EQ(defaults.DisplayScalingMode(), kelmark::rdc::viewer::DisplayScaling::FitInside);

  RDCWindow alone(QRect(0, 0, 100, 100), kQuick);
  RDCWindow attached(QRect(0, 0, 100, 100), kQuick);
  // Attaching must stop the startup timer already started by the constructor, before the event
  // loop gets a chance to fire it.
  attached.setAttached(true);
  EXPECT_FALSE(attached.startupTimer()->isActive());
  EXPECT_TRUE(vn::test::WaitFor([&] { return alone.isVisible(); }));
  // Three startup periods, 60 ms, give a timer left running ample time to show the attached
  // window.
  vn::test::SpinFor(3 * kQuick.startupMs);
  EXPECT_FALSE(attached.isVisible());
}

TEST(RDCWindow, ErrorsGreyThePictureOnceAndHoldBackFrameDelivered) {
  RDCWindow window(QRect(0, 0, 4, 4), kNeverShown);
  RDCView* view = window.ImageView();
  view->setDrawableSize(QSize(4, 4));
  std::vector<uint8_t> white(4 * 4 * 4, 0xFF);
  // The buffer holds 4 rows of 4 pixels at 4 bytes each: 16 bytes a row, 64 in all.
  ASSERT_TRUE(view->render(white.data(), white.size(), 16, 0, 0, 4, 4));
  // Reads the first byte of row y, which is 255 before any greying. Rows 0 and 2 are both sampled
  // because greying gives them different values, 165 and 153.
  auto blue = [&](int y) { return view->picture().constScanLine(y)[0]; };

  // Set first, so that the false read below can only come from the error code.
  window.setFrameDelivered(true);
  window.setErrorCode(5);
  EXPECT_EQ(window.ErrorCode(), 5u);
  EXPECT_FALSE(window.FrameDelivered());
  EXPECT_EQ(blue(0), 165);
  EXPECT_EQ(blue(2), 153);

  window.setErrorCode(7);  // error to error: not greyed again
  EXPECT_EQ(blue(0), 165);

  // The first frame after the error: delivered, then its code 0 clears the flag again.
  window.setFrameDelivered(true);
  window.setErrorCode(0);
  EXPECT_FALSE(window.FrameDelivered());
  EXPECT_EQ(blue(0), 165);  // no greying on the way back to 0
  // The second frame sets it for good.
  window.setFrameDelivered(true);
  window.setErrorCode(0);
  EXPECT_TRUE(window.FrameDelivered());
}

// A notice for the operator shows above the picture as plain text and goes by itself.
TEST(RDCWindow, ANoticeShowsAboveThePictureAndGoesByItself) {
  RDCWindow window(QRect(0, 0, 40, 40), kNeverShown);
  // A child widget counts as visible only while its window is shown, so the window comes first.
  window.show();
  QLabel* notice = window.findChild<QLabel*>("notice");
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->isVisible());
  // The markup is there to show that tags in a notice stay literal characters.
  window.showNotice("Files sent by the remote computer were refused: <b>more than 5 files</b>.");
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->textFormat(), Qt::PlainText);
  EXPECT_EQ(notice->text().toStdString(), "Files sent by the remote computer were refused: <b>more than 5 files</b>.");
  // The extra 5 seconds are slack for a slow machine on top of the notice's own display time.
  EXPECT_TRUE(vn::test::WaitFor([&] { return !notice->isVisible(); }, RDCWindow::kNoticeMs + 5000));
}

// While attached, close() is refused: it returns false, hides the window, reports "hidden" and
// keeps the owner. Once detached it succeeds, reports "closed" and drops the owner pointer.
TEST(RDCWindow, AnAttachedWindowHidesInsteadOfClosing) {
  FakeOwner owner;
  RDCWindow window(QRect(0, 0, 100, 100), kNeverShown);
  window.setOwner(&owner);
  window.setAttached(true);
  window.show();
  EXPECT_FALSE(window.close());
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"hidden 4"}));
  EXPECT_EQ(window.owner(), &owner);

  window.setAttached(false);
  window.show();
  EXPECT_TRUE(window.close());
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"hidden 4", "closed 4"}));
  EXPECT_EQ(window.owner(), nullptr);

  // A front end whose monitor id is -1 hears nothing.
  FakeOwner none;
  none.monitorId = -1;
  RDCWindow other(QRect(0, 0, 100, 100), kNeverShown);
  other.setOwner(&none);
  other.setAttached(true);
  other.close();
  other.setAttached(false);
  other.close();
  EXPECT_TRUE(none.calls.empty());
}

TEST(RDCWindow, DroppedFilesAreOfferedAsAStreamThenAsAList) {
  vn::test::TempDir dir;
  fs::create_directories(dir / "empty");
  fs::create_directories(dir / "folder/sub");
  vn::test::WriteFile(dir / "folder/sub/one.txt", "1");
  vn::test::WriteFile(dir / "folder/sub/two.txt", "2");

  FakeOwner owner;
  RDCWindow window(QRect(0, 0, 100, 100), kNeverShown);
  window.dropPaths({(dir / "empty").string()});  // no owner: ignored
  window.setOwner(&owner);
  EXPECT_TRUE(owner.calls.empty());

  window.dropPaths({(dir / "empty").string()});
  ASSERT_EQ(owner.calls.size(), 3u);
  // The id is not fixed, so it is cut out of the first call: "stream " is 7 characters long and
  // the id runs to the next space. "stream -5 empty 1" has that space at 9, giving 2 characters,
  // "-5".
  const std::string id = owner.calls[0].substr(7, owner.calls[0].find(' ', 7) - 7);
  // An empty folder is sent as an entry of its own. Names start at the dropped item, without the
  // path leading to it.
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"stream " + id + " empty 1", "stream " + id + " <end> 1",
                                                   "files " + id + " empty"}));

  // A drag of the folder onto the window and its drop: the next stream id, one below.
  owner.calls.clear();
  // The events only borrow the mime data, so it must outlive both and is deleted at the end.
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile(QString::fromStdString((dir / "folder").string()))});
  QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(window.Drag());
  QDropEvent drop(QPointF(10, 10), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  const std::string next = std::to_string(std::stoll(id) - 1);
  // Only the files are listed here, not the folders holding them; their relative names carry the
  // structure.
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"stream " + next + " folder/sub/one.txt 1",
                                                   "stream " + next + " folder/sub/two.txt 1",
                                                   "stream " + next + " <end> 1",
                                                   "files " + next + " folder/sub/one.txt folder/sub/two.txt"}));
  EXPECT_FALSE(window.Drag());
  delete mime;
}

TEST(RDCWindow, CtrlAltDelPressesThenReleasesTheThreeKeys) {
  FakeOwner owner;
  RDCWindow window(QRect(0, 0, 100, 100), kNeverShown);
  window.sendCtrlAltDel();  // no owner: nothing
  window.setOwner(&owner);
  window.sendCtrlAltDel();
  // The keys are released in the order they were pressed, not in reverse.
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"down 224", "down 226", "down 76", "up 224", "up 226", "up 76"}));
}
