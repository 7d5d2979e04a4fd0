// The clipboard manager on a real X server, with xclip as the other program.
#include <QProcess>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "rdc/clipboard/Clipboard_Lite.h"
#include "tests/support/qt/QtTestSupport.h"

using namespace SL::Clipboard_Lite;

TEST(ClipboardX11, ReportsWhatXclipWritesAndWritesWhatXclipReads) {
  std::mutex mutex;
  std::vector<std::string> texts;
  auto manager = CreateClipboard()
                     ->onText([&](const std::string& t) {
                       std::lock_guard<std::mutex> lock(mutex);
                       texts.push_back(t);
                     })
                     ->start();
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  };

  QProcess writer;
  writer.start("xclip", {"-quiet", "-selection", "clipboard", "-i"});
  ASSERT_TRUE(writer.waitForStarted());
  writer.write("from xclip ✓");
  writer.closeWriteChannel();
  ASSERT_TRUE(vn::test::WaitFor([&] { return !seen().empty(); }, 10000));
  EXPECT_EQ(seen(), (std::vector<std::string>{"from xclip ✓"}));

  // The session's reader thread writes; the main thread serves the X selection meanwhile.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    manager->setText("from the manager");
    done = true;
  });
  ASSERT_TRUE(vn::test::WaitFor([&] { return done.load(); }, 10000));
  reader.join();

  QProcess out;
  out.start("xclip", {"-o", "-selection", "clipboard"});
  ASSERT_TRUE(out.waitForStarted());
  ASSERT_TRUE(vn::test::WaitFor([&] { return out.state() == QProcess::NotRunning; }, 10000));
  EXPECT_EQ(out.readAllStandardOutput().toStdString(), "from the manager");

  // Our own write was not reported back.
  vn::test::SpinFor(200);
  EXPECT_EQ(seen().size(), 1u);
  manager.reset();
  if (writer.state() != QProcess::NotRunning) {
    writer.kill();
    writer.waitForFinished();
  }
}
