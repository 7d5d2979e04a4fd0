// Sleep and wake from logind's signal on a private message bus: the test owns the name
// "org.freedesktop.login1"; the same signal from another peer must be ignored.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>

#include <vector>

#include "platform/ui/SleepWatcher.h"
#include "tests/support/qt/QtTestSupport.h"

namespace {

// Holds a message bus of the test's own for as long as the object lives. If the daemon does not
// start, address() stays empty, and the test checks that before connecting.
class PrivateBus {
 public:
  PrivateBus() {
    // With --nofork the daemon stays this process's direct child, so terminate() reaches it; the
    // printed address arrives on its standard output.
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    if (!daemon_.waitForStarted(10000)) return;
    vn::test::WaitFor([&] { return daemon_.canReadLine(); }, 10000);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
  const QString& address() const { return address_; }

 private:
  QProcess daemon_;
  QString address_;
};

void SendPrepareForSleep(QDBusConnection& bus, bool sleeping) {
  QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                   "PrepareForSleep");
  signal << sleeping;
  // ASSERT_TRUE leaves just this helper when it fails, so the calling test goes on and then fails
  // at its wait.
  ASSERT_TRUE(bus.send(signal));
}

TEST(SleepWatcher, OnlyLogindsSignalCounts) {
  if (QStandardPaths::findExecutable("dbus-daemon").isEmpty()) GTEST_SKIP() << "dbus-daemon is not installed";
  PrivateBus bus;
  ASSERT_FALSE(bus.address().isEmpty()) << "dbus-daemon did not start";
  auto logind = QDBusConnection::connectToBus(bus.address(), "logind");
  auto other = QDBusConnection::connectToBus(bus.address(), "other");
  auto mine = QDBusConnection::connectToBus(bus.address(), "watcher");
  ASSERT_TRUE(logind.isConnected() && other.isConnected() && mine.isConnected());
  ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));

  std::vector<bool> seen;
  platform::ui::SleepWatcher watcher(mine, [&](bool sleeping) { seen.push_back(sleeping); });
  ASSERT_TRUE(watcher.valid());

  SendPrepareForSleep(logind, true);
  ASSERT_TRUE(vn::test::WaitFor([&] { return seen.size() == 1; }, 10000));
  SendPrepareForSleep(other, true);  // a forged signal
  SendPrepareForSleep(logind, false);
  // Waiting for at least two entries, not exactly two, lets a wrongly accepted signal show up in
  // the comparison below: the other peer sent true, so seen would hold a second true.
  ASSERT_TRUE(vn::test::WaitFor([&] { return seen.size() >= 2; }, 10000));
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));

  QDBusConnection::disconnectFromBus("logind");
  QDBusConnection::disconnectFromBus("other");
  QDBusConnection::disconnectFromBus("watcher");
}

}  // namespace
