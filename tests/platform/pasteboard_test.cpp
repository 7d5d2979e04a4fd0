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
  int64_t before = board->ChangeCount();

  ASSERT_TRUE(board->WriteText("grüße"));
  EXPECT_GT(board->ChangeCount(), before);
  Contents c;
  ASSERT_TRUE(board->Read(kReadAll, c));
  EXPECT_TRUE(c.marker);
  EXPECT_TRUE(c.hasText);
  EXPECT_EQ(c.text, "grüße");
  EXPECT_FALSE(c.hasImage);
  EXPECT_FALSE(c.hasFiles);

  // Another writer (Qt's own clipboard API, as any other program) leaves no marker.
  int64_t mid = board->ChangeCount();
  QGuiApplication::clipboard()->setText("plain");
  EXPECT_GT(board->ChangeCount(), mid);
  ASSERT_TRUE(board->Read(kReadAll, c));
  EXPECT_FALSE(c.marker);
  EXPECT_EQ(c.text, "plain");
}

TEST(SystemPasteboard, ImagePixelsKeepTheirByteOrderAndBecomeOpaque) {
  auto board = CreateSystemPasteboard();
  ASSERT_TRUE(board);
  Image image = SmallImage();
  ASSERT_TRUE(board->WriteImage(image));
  Contents c;
  ASSERT_TRUE(board->Read(kReadImage, c));
  ASSERT_TRUE(c.hasImage);
  EXPECT_EQ(c.image.width, 2);
  EXPECT_EQ(c.image.height, 2);
  for (size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 0xFF;
  EXPECT_EQ(c.image.pixels, image.pixels);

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
  bool wrote = false, added = false, read = false;
  Contents c;
  std::thread worker([&] {
    wrote = board->WriteFileUrls({"/tmp/a b.txt"});
    added = board->AddFileUrl("/tmp/dir");
    read = board->Read(kReadFiles, c);
    done = true;
  });
  EXPECT_TRUE(vn::test::WaitFor([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(added);
  ASSERT_TRUE(read);
  EXPECT_TRUE(c.marker);
  EXPECT_EQ(c.files, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/dir"}));

  // Adding to what another program wrote starts a list of our own.
  QGuiApplication::clipboard()->setText("foreign");
  ASSERT_TRUE(board->AddFileUrl("/tmp/x"));
  ASSERT_TRUE(board->Read(kReadAll, c));
  EXPECT_EQ(c.files, (std::vector<std::string>{"/tmp/x"}));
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
  EXPECT_EQ(board->ChangeCount(), 1);
  board->SetFailWrites(false);
  EXPECT_TRUE(board->WriteText("x"));
  EXPECT_EQ(board->ChangeCount(), 2);
  EXPECT_TRUE(board->Peek().marker);
}
