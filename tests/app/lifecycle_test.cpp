// Application life: the continuity gap, "{appname}" in menus, and the single-instance
// hand-over of launch links.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QMenu>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/Lifecycle.h"
#include "app/SingleInstance.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"

using namespace vn::app;
using namespace std::chrono_literals;

namespace {

TEST(Lifecycle, ContinuityGapOver30Seconds) {
  std::chrono::nanoseconds now = 1000s;
  ContinuityMonitor monitor([&] { return now; });
  now += 30s;
  EXPECT_FALSE(monitor.tick());  // exactly 30 s does not count
  now += 31s;
  EXPECT_TRUE(monitor.tick());
  now += 1s;
  EXPECT_FALSE(monitor.tick());  // the gap tick became the reference
  now -= 40s;                    // a clock going back counts by its size
  EXPECT_TRUE(monitor.tick());
  now += 40s;
  monitor.reset();
  EXPECT_FALSE(monitor.tick());
  EXPECT_GT(ContinuityMonitor::BootTime().count(), 0);
}

TEST(Lifecycle, AppnameAtAnyMenuDepth) {
  QMenu top("{appname}");
  QAction* about = top.addAction("About {appname}");
  QAction* plain = top.addAction("Preferences");
  QMenu* sub = top.addMenu("More {appname}");
  QMenu* deeper = sub->addMenu("Deeper");
  QAction* deep = deeper->addAction("Hide {appname} and {appname}");
  ReplaceAppnameInMenu(&top, "Veltrane Operator");
  EXPECT_EQ(about->text(), "About Veltrane Operator");
  EXPECT_EQ(plain->text(), "Preferences");
  EXPECT_EQ(sub->title(), "More Veltrane Operator");
  EXPECT_EQ(deeper->title(), "Deeper");
  EXPECT_EQ(deep->text(), "Hide Veltrane Operator and Veltrane Operator");
}

TEST(Lifecycle, InstanceMessageFraming) {
  using S = InstanceMessageReader::State;
  const std::string link = "veltrane://?token=T&request_id=1&client_id=2";
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    S state;
    std::string text;
  } cases[] = {
      {"whole", {InstanceMessageReader::Encode(link)}, S::Complete, link},
      {"byte by byte", {}, S::Complete, link},
      {"empty means show", {InstanceMessageReader::Encode("")}, S::Complete, ""},
      {"short", {std::string("\0\0\0\x05" "ab", 6)}, S::NeedMore, ""},
      {"too large", {std::string("\0\0\x20\x01", 4)}, S::Invalid, ""},
      {"trailing bytes", {InstanceMessageReader::Encode("a") + "b"}, S::Invalid, ""},
      {"second message", {InstanceMessageReader::Encode("a"), InstanceMessageReader::Encode("b")}, S::Invalid, "a"},
      {"bad utf-8", {InstanceMessageReader::Encode("\xff\xfe")}, S::Invalid, ""},
      {"overlong utf-8", {InstanceMessageReader::Encode("\xc0\xaf")}, S::Invalid, ""},
      {"surrogate", {InstanceMessageReader::Encode("\xed\xa0\x80")}, S::Invalid, ""},
      {"cut sequence", {InstanceMessageReader::Encode("a\xe2\x82")}, S::Invalid, ""},
      {"euro sign", {InstanceMessageReader::Encode("\xe2\x82\xac")}, S::Complete, "\xe2\x82\xac"},
      {"nul byte", {InstanceMessageReader::Encode(std::string("a\0b", 3))}, S::Invalid, ""},
  };
  std::string encoded = InstanceMessageReader::Encode(link);
  for (char c : encoded) cases[1].chunks.push_back(std::string(1, c));
  for (const auto& c : cases) {
    InstanceMessageReader reader;
    for (const auto& chunk : c.chunks) reader.feed(chunk);
    EXPECT_EQ(reader.state(), c.state) << c.name;
    if (c.state == S::Complete) {
      EXPECT_EQ(reader.text(), c.text) << c.name;
    }
  }
  EXPECT_EQ(InstanceMessageReader::Encode(std::string(8193, 'x')).size(), 8197u);  // the reader refuses it
}

TEST(Lifecycle, SecondStartHandsOverItsLink) {
  vn::test::TempDir dir;
  const QString path = QString::fromStdString((dir / "instance.sock").string());
  // A stale file from a crashed run does not stop the first instance.
  { QFile stale(path); ASSERT_TRUE(stale.open(QIODevice::WriteOnly)); }
  SingleInstance first(path);
  std::vector<QString> received;
  ASSERT_TRUE(first.listen([&](const QString& argument) { received.push_back(argument); }));
  EXPECT_FALSE(QFileInfo(path).permissions() & (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup));

  auto send = [&](const QString& argument) {
    bool ok = false;
    std::thread second([&] { ok = SingleInstance(path).sendToRunning(argument); });
    EXPECT_TRUE(vn::test::WaitFor([&] { return received.size() > 0 && received.back() == argument; }, 10000));
    second.join();
    return ok;
  };
  EXPECT_TRUE(send("veltrane://?token=T&request_id=1&client_id=2"));
  EXPECT_TRUE(send(""));
  EXPECT_EQ(received.size(), 2u);
  // Too long to forward: nothing arrives, yet the running instance is recognised, so the
  // second start never takes its socket over.
  EXPECT_TRUE(SingleInstance(path).sendToRunning(QString(9000, 'x')));
  EXPECT_EQ(received.size(), 2u);

  EXPECT_FALSE(SingleInstance(QString::fromStdString((dir / "none.sock").string())).sendToRunning("x"));
}

TEST(Lifecycle, TwoStartsAtOnceOneRuns) {
  vn::test::TempDir dir;
  const QString path = QString::fromStdString((dir / "instance.sock").string());
  // The first start took the lock and has not listened yet; the second must neither run
  // nor take the socket over, and its link reaches the first once that one listens.
  SingleInstance first(path);
  ASSERT_FALSE(first.sendToRunning(""));
  {
    SingleInstance early(path, 2000, 0);
    EXPECT_FALSE(early.listen([](const QString&) {}));  // the lock is taken
  }
  std::atomic<int> second{-1};
  std::thread other([&] { second = SingleInstance(path, 2000, 10000).sendToRunning("veltrane://?token=T"); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(second.load(), -1);  // still waiting for the first to listen
  std::vector<QString> received;
  ASSERT_TRUE(first.listen([&](const QString& argument) { received.push_back(argument); }));
  EXPECT_TRUE(vn::test::WaitFor([&] { return received.size() == 1; }, 10000));
  other.join();
  EXPECT_EQ(second.load(), 1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], "veltrane://?token=T");

  // A holder that never answers: the later start still does not run.
  vn::test::TempDir dir2;
  const QString quiet = QString::fromStdString((dir2 / "instance.sock").string());
  SingleInstance holder(quiet);
  ASSERT_FALSE(holder.sendToRunning(""));
  EXPECT_TRUE(SingleInstance(quiet, 200, 300).sendToRunning("x"));
}

}  // namespace
