// The system pasteboard over Qt's clipboard (offscreen platform: the clipboard lives in
// this process) and the in-memory pasteboard.
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/pasteboard/MemoryPasteboard.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/support/qt/QtTestSupport.h"

using namespace platform::pasteboard;

namespace {

// The sixteen values are 2 x 2 pixels of four bytes, packed without row padding. The low digit
// tells the pixel and the high digit the channel, so 0x32 is the third byte of the pixel with
// index 2.
Image SmallImage() {
  // 2 x 2: distinct bytes per channel so any reordering shows.
  Image image;
  image.width = 2;
  image.height = 2;
  image.pixels = {0x10, 0x20, 0x30, 0x40, 0x11, 0x21, 0x31, 0x41,
                  0x12, 0x22, 0x32, 0x42, 0x13, 0x23, 0x33, 0x43};
  return image;
}

}  // namespace

TEST(SystemPasteboard, OwnWritesCarryTheMarkerAndRaiseTheCounter) {
  auto board = CreateSystemPasteboard();
  ASSERT_TRUE(board);
  // The clipboard is shared by the tests of this process, so only growth from this value is
  // checked, not a fixed number.
  int64_t before = board->ChangeCount();

  ASSERT_TRUE(board->WriteText("grüße"));
  EXPECT_GT(board->ChangeCount(), before);
  Contents c;
  ASSERT_TRUE(board->Read(kReadAll, c));
  EXPECT_TRUE(c.marker);
  EXPECT_FALSE(c.hasText);  // own writes are not read back
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "grüße");

  // Another writer (Qt's own clipboard API, as any other program) leaves no marker.
  int64_t mid = board->ChangeCount();
  QGuiApplication::clipboard()->setText("plain");
  EXPECT_GT(board->ChangeCount(), mid);
  // Contents c still holds marker as true from the first read, so Read has to overwrite it for the
  // next check to pass.
  ASSERT_TRUE(board->Read(kReadAll, c));
  EXPECT_FALSE(c.marker);
  EXPECT_EQ(c.text, "plain");
}

TEST(SystemPasteboard, ImagePixelsKeepTheirByteOrderAndBecomeOpaque) {
  auto board = CreateSystemPasteboard();
  ASSERT_TRUE(board);
  Image image = SmallImage();
  ASSERT_TRUE(board->WriteImage(image));
  // ARGB32 keeps a pixel as one 32-bit number, which on a little-endian machine lies in memory as
  // blue, green, red, alpha. Converting first makes the raw comparison independent of the format
  // the clipboard holds.
  QImage written = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_ARGB32);
  ASSERT_EQ(written.size(), QSize(2, 2));
  // Alpha is the fourth byte of a pixel: 0x40 to 0x43 at indexes 3, 7, 11 and 15 become 0xFF in
  // the expectation, and the twelve colour bytes stay.
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xFF;
  EXPECT_EQ(std::vector<uint8_t>(written.constBits(), written.constBits() + 16), image.pixels);
  Contents c;

  // Another program's picture: pure red, read back as blue, green, red, alpha.
  QImage red(3, 1, QImage::Format_ARGB32);
  red.fill(QColor(255, 0, 0));
  QGuiApplication::clipboard()->setImage(red);
  ASSERT_TRUE(board->Read(kReadImage, c));
  ASSERT_TRUE(c.hasImage);
  EXPECT_EQ(c.image.pixels, (std::vector<uint8_t>{0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255}));
}

TEST(SystemPasteboard, ImagesWhosePixelsDoNotMatchTheirSizeAreRefused) {
  auto board = CreateSystemPasteboard();
  ASSERT_TRUE(board);
  Image image = SmallImage();
  // Leaves 15 bytes where 2 x 2 x 4 asks for 16.
  image.pixels.pop_back();
  EXPECT_FALSE(board->WriteImage(image));
  image = SmallImage();
  image.height = 0;
  EXPECT_FALSE(board->WriteImage(image));
}

TEST(SystemPasteboard, FileListGrowsByAddedUrlsAndWorksFromAnotherThread) {
  auto board = CreateSystemPasteboard();
  ASSERT_TRUE(board);
  std::atomic<bool> done{false};
  bool wrote = false, added = false;
  std::thread worker([&] {
    wrote = board->WriteFileUrls({"/tmp/a b.txt"});
    added = board->AddFileUrl("/tmp/dir");
    done = true;
  });
  // Qt's clipboard belongs to the GUI thread, so the main thread waits here before joining: a
  // blocked main thread could not serve the worker's writes. The two plain bools are read after
  // the join, so they need no lock.
  EXPECT_TRUE(vn::test::WaitFor([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(added);
  auto urls = QGuiApplication::clipboard()->mimeData()->urls();
  ASSERT_EQ(urls.size(), 2);
  EXPECT_EQ(urls[0].toLocalFile().toStdString(), "/tmp/a b.txt");
  EXPECT_EQ(urls[1].toLocalFile().toStdString(), "/tmp/dir");

  // Adding to what another program wrote starts a list of our own.
  QGuiApplication::clipboard()->setText("foreign");
  ASSERT_TRUE(board->AddFileUrl("/tmp/x"));
  urls = QGuiApplication::clipboard()->mimeData()->urls();
  ASSERT_EQ(urls.size(), 1);
  EXPECT_EQ(urls[0].toLocalFile().toStdString(), "/tmp/x");

  // Another program's file list is read as local paths.
  auto* mime = new QMimeData;
  mime->setUrls({QUrl::fromLocalFile("/tmp/f1"), QUrl("https://example.org/x"), QUrl::fromLocalFile("/tmp/f2")});
  // The clipboard takes ownership of mime, so the test must not delete it.
  QGuiApplication::clipboard()->setMimeData(mime);
  Contents c;
  ASSERT_TRUE(board->Read(kReadFiles, c));
  EXPECT_FALSE(c.marker);
  EXPECT_TRUE(c.hasFiles);
  EXPECT_EQ(c.files, (std::vector<std::string>{"/tmp/f1", "/tmp/f2"}));
}

TEST(MemoryPasteboard, ForeignWritesAndFailingWrites) {
  auto board = CreateMemoryPasteboard();
  Contents foreign;
  foreign.hasText = true;
  foreign.text = "t";
  board->WriteForeign(foreign);
  EXPECT_EQ(board->ChangeCount(), 1);
  Contents c;
  ASSERT_TRUE(board->Read(kReadAll, c));
  EXPECT_FALSE(c.marker);
  EXPECT_EQ(c.text, "t");

  board->SetFailWrites(true);
  EXPECT_FALSE(board->WriteText("x"));
  // A refused write must leave the counter alone, or a watcher would take it for new contents.
  EXPECT_EQ(board->ChangeCount(), 1);
  board->SetFailWrites(false);
  EXPECT_TRUE(board->WriteText("x"));
  EXPECT_EQ(board->ChangeCount(), 2);
  EXPECT_TRUE(board->Peek().marker);
}
