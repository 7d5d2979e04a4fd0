// The system pasteboard against a real X server, with xclip as the other program.
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/pasteboard/Pasteboard.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"

using namespace platform::pasteboard;

namespace {

// Runs a reader of the pasteboard on a worker thread while the main thread serves X.
Contents ReadOffMain(Pasteboard& board) {
  std::atomic<bool> done{false};
  Contents c;
  std::thread worker([&] {
    board.Read(kReadAll, c);
    done = true;
  });
  vn::test::WaitFor([&] { return done.load(); }, 10000);
  worker.join();
  return c;
}

}  // namespace

TEST(SystemPasteboardX11, ReadsAPictureAnotherProgramOwnsInWireByteOrder) {
  auto board = CreateSystemPasteboard();
  ASSERT_TRUE(board);
  vn::test::TempDir dir;
  QImage picture(2, 1, QImage::Format_RGB32);
  picture.setPixelColor(0, 0, QColor(255, 0, 0));
  picture.setPixelColor(1, 0, QColor(0, 0, 255));
  QString png = QString::fromStdString((dir / "p.png").string());
  ASSERT_TRUE(picture.save(png));

  int64_t before = board->ChangeCount();
  QProcess xclip;
  xclip.start("xclip", {"-quiet", "-selection", "clipboard", "-t", "image/png", "-i", png});
  ASSERT_TRUE(xclip.waitForStarted());
  ASSERT_TRUE(vn::test::WaitFor([&] { return board->ChangeCount() != before; }, 5000));

  Contents c = ReadOffMain(*board);
  EXPECT_FALSE(c.marker);
  ASSERT_TRUE(c.hasImage);
  EXPECT_EQ(c.image.width, 2);
  EXPECT_EQ(c.image.pixels, (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 255}));
  xclip.kill();
  xclip.waitForFinished();
}
