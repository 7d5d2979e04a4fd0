// The updater in the shell: its dialog, its flow from the feed to the relaunch, and its
// refusals, against a real TLS server serving a feed signed with a key made for the run
// and a per-user installation of a stand-in program in a temporary prefix.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QtGui/qguiapplication_platform.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/shell/Updater.h"
#include "app/views/UpdateDialog.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "platform/ui/UserDefaults.h"
#include "platform/update/Install.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCA.h"
#include "tests/support/UpdateFixture.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"
#include "tests/support/xtest_driver.h"

// Qt's xcb platform opens a session-bus connection whose buffer libdbus keeps until exit;
// that is the library's, not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace fs = std::filesystem;
namespace up = platform::update;
using vn::app::Updater;

namespace {

template <typename T>
T* Find(QWidget* root, const char* name) {
  return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// The client windows from bottom to top, as the window manager stacks them.
std::vector<unsigned long> Stacking() {
  std::vector<unsigned long> out;
  FILE* p = ::popen("xprop -root _NET_CLIENT_LIST_STACKING 2>/dev/null", "r");
  if (!p) return out;
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  for (size_t at = text.find("0x"); at != std::string::npos; at = text.find("0x", at + 2))
    out.push_back(std::stoul(text.substr(at), nullptr, 16));
  return out;
}

// Whether upper is stacked above lower.
bool Above(const QWidget* upper, const QWidget* lower) {
  const auto s = Stacking();
  const auto u = std::find(s.begin(), s.end(), static_cast<unsigned long>(upper->winId()));
  const auto l = std::find(s.begin(), s.end(), static_cast<unsigned long>(lower->winId()));
  return u != s.end() && l != s.end() && u > l;
}

// A click of the user's (XTest) in the middle of a window: the window manager gives it the
// focus, as it does for a person.
void ClickOn(QWidget& w) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  void* display = x11 ? static_cast<void*>(x11->display()) : nullptr;
  if (!display) return;
  const QPoint p = w.mapToGlobal(w.rect().center());
  vn::test::xtest::MovePointer(display, p.x(), p.y());
  vn::test::xtest::Button(display, 1, true);
  vn::test::xtest::Button(display, 1, false);
  vn::test::xtest::Sync(display);
}

QString Page(UpdateDialog* d) {
  auto* pages = Find<QStackedWidget>(d, "updatePages");
  return pages && d->isVisible() ? pages->currentWidget()->objectName() : QString();
}

class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca = new vn::test::TestCA(); }
  void SetUp() override {
    if (!vn::test::HaveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    key = vn::test::MakeSigningKey();
    prefix = dir / "opt";
    fs::create_directories(dir / "www");
    vn::test::MakeStandInInstallation(prefix, "1.0.1");
    vn::test::WriteFile(dir / "root.pem", ca->Root().cert);
    const auto leaf = ca->Leaf("localhost");
    vn::test::WriteFile(dir / "tls.crt", leaf.cert + ca->Intermediate().cert);
    vn::test::WriteFile(dir / "tls.key", leaf.key);
    port = vn::test::StartPrintingPort(server,
                                       {"/usr/bin/python3", VN_UPDATE_SERVER, (dir / "tls.crt").string(),
                                        (dir / "tls.key").string(), (dir / "www").string()},
                                       (dir / "server.out").string());
    ASSERT_NE(port, 0) << vn::test::ReadFile(dir / "server.out");
    defaults = platform::ui::UserDefaults::Create((dir / "defaults.json").string());
    env.feedUrl = Url("/files/feed.json");
    env.keys = {key.publicKey};
    env.prefix = prefix;
    env.installedVersion = "1.0.1";
    env.platform = vn::test::kTestPlatform;
    env.channel = vn::test::kTestChannel;
    env.downloadPage = "https://www.example/download/";
    env.caFile = (dir / "root.pem").string();
    hooks.willRelaunch = [this] { events.push_back("willRelaunch"); };
    hooks.relaunch = [this](const fs::path& exe) {
      events.push_back("relaunch " + exe.string());
      return true;
    };
    hooks.openUrl = [this](const QUrl& url) { events.push_back("open " + url.toString().toStdString()); };
  }
  std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(port) + path; }
  // Publishes a package of the stand-in at version (its path on the server: mode/name, with
  // padding bytes when asked), and a feed for it changed by edit before signing.
  up::FeedEntry Publish(const std::string& version, const std::string& mode = "files",
                        const std::function<void(up::FeedEntry&)>& edit = {}, size_t padding = 0) {
    const fs::path src = dir / ("src-" + version);
    vn::test::MakeStandInVersion(src, version);
    // Bytes that do not compress, so that the package takes a while on the slow path.
    if (padding) {
      const auto noise = tarvik::Core::MakeRandomBytes(padding);
      vn::test::WriteFile(src / "bin" / "data.bin", std::string(noise.begin(), noise.end()));
    }
    const std::string name = "pkg-" + version + ".tar.gz";
    auto e = vn::test::PackFolder(src, dir / "www" / name, version, Url("/" + mode + "/" + name));
    if (edit) edit(e);
    vn::test::WriteFile(dir / "www" / "feed.json", up::SignFeed(e, key.privateKey));
    return e;
  }
  std::unique_ptr<Updater> Make() {
    return std::make_unique<Updater>([this] { return env; }, hooks, defaults);
  }
  // Waits until the check or installation has settled.
  bool Settled(Updater& u) {
    return vn::test::WaitFor([&] { return u.state() == Updater::State::Idle || u.state() == Updater::State::Offered ||
                                          u.state() == Updater::State::Relaunching; },
                             30000);
  }
  void ExpectInstalledUntouched() {
    EXPECT_EQ(vn::test::RunCurrent(prefix), "version 1.0.1");
    EXPECT_EQ(fs::read_symlink(prefix / "current"), "1.0.1");
    for (const auto& e : fs::directory_iterator(prefix)) {
      const std::string n = e.path().filename().string();
      EXPECT_TRUE(n == "1.0.1" || n == "current" || n == up::kMarkName) << "left behind: " << n;
    }
    EXPECT_TRUE(std::find(events.begin(), events.end(), "willRelaunch") == events.end());
  }

  static vn::test::TestCA* ca;
  vn::test::TempDir dir;
  vn::test::Child server;
  int port = 0;
  vn::test::SigningKey key;
  fs::path prefix;
  std::shared_ptr<platform::ui::UserDefaults> defaults;
  vn::app::UpdaterEnvironment env;
  vn::app::UpdaterHooks hooks;
  std::vector<std::string> events;
};
vn::test::TestCA* UpdaterTest::ca = nullptr;

}  // namespace

TEST_F(UpdaterTest, ForegroundCheckOffersInstallsAndRelaunchesIntoTheNewFolder) {
  Publish("1.0.2", "slow", {}, 12 * 1024);
  auto u = Make();
  u->checkForUpdates(true);
  ASSERT_TRUE(Settled(*u));
  ASSERT_EQ(u->state(), Updater::State::Offered) << u->lastOutcome();
  UpdateDialog* d = u->dialog();
  EXPECT_EQ(Page(d), "offerPage");
  EXPECT_TRUE(Find<QLabel>(d, "offerText")->text().contains("1.0.2"));
  EXPECT_TRUE(Find<QLabel>(d, "offerText")->text().contains("1.0.1"));
  EXPECT_EQ(Find<QPlainTextEdit>(d, "releaseNotes")->toPlainText(), "Version 1.0.2\n- fixes");
  EXPECT_FALSE(Find<QLabel>(d, "packagedNote")->isVisibleTo(d));
  vn::test::SaveScreenshot(d, "update-dialog-offer");
  const int offerHeight = d->height();

  Find<QPushButton>(d, "installButton")->click();
  // The download's progress (the stand-in sends 1 KiB pieces, 0.2 s apart).
  ASSERT_TRUE(vn::test::WaitFor([&] { return Find<QProgressBar>(d, "updateProgress")->value() > 0; }, 30000));
  EXPECT_EQ(Page(d), "progressPage");
  EXPECT_TRUE(Find<QPushButton>(d, "cancelButton")->isEnabled());
  // A title, a bar and a button: not the offer's height with its release notes.
  EXPECT_LT(d->height(), offerHeight * 2 / 3) << "offer " << offerHeight;
  vn::test::SaveScreenshot(d, "update-dialog-progress");
  ASSERT_TRUE(vn::test::WaitFor([&] { return u->state() == Updater::State::Relaunching; }, 60000))
      << u->lastOutcome();
  EXPECT_EQ(vn::test::RunCurrent(prefix), "version 1.0.2");
  // The session's link is stored before the new process starts, from the current link.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], "willRelaunch");
  EXPECT_EQ(events[1], "relaunch " + up::CurrentExecutable(prefix).string());
  EXPECT_FALSE(fs::exists(up::DownloadPath(prefix, "1.0.2")));
  EXPECT_TRUE(fs::exists(prefix / "1.0.1"));  // the one to go back to
}

TEST_F(UpdaterTest, BadInputIsRefusedAndTheInstalledVersionKeepsRunning) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    bool offered;          // the refusal comes after Install
    const char* message;  // in the dialog's message
  } cases[] = {
      {"not json", [&] { vn::test::WriteFile(dir / "www" / "feed.json", "<html>maintenance</html>"); }, false,
       "not a JSON object"},
      {"wrong signature",
       [&] {
         const auto e = Publish("1.0.2");
         vn::test::WriteFile(dir / "www" / "feed.json", up::SignFeed(e, vn::test::MakeSigningKey().privateKey));
       },
       false, "signature is wrong"},
      {"older version", [&] { Publish("1.0.0"); }, false, "up to date"},
      {"equal version", [&] { Publish("1.0.1"); }, false, "up to date"},
      {"wrong size", [&] { Publish("1.0.2", "files", [](auto& e) { e.size += 100; }); }, true, "ended early"},
      {"wrong hash", [&] { Publish("1.0.2", "files", [](auto& e) { e.sha256.assign(64, 'b'); }); }, true,
       "signed hash"},
      {"truncated download", [&] { Publish("1.0.2", "truncated"); }, true, "ended early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    auto u = Make();
    u->checkForUpdates(true);
    ASSERT_TRUE(Settled(*u));
    if (c.offered) {
      ASSERT_EQ(u->state(), Updater::State::Offered) << u->lastOutcome();
      Find<QPushButton>(u->dialog(), "installButton")->click();
      ASSERT_TRUE(vn::test::WaitFor([&] { return u->state() != Updater::State::Offered; }));
      ASSERT_TRUE(Settled(*u));
    }
    EXPECT_EQ(u->state(), Updater::State::Idle);
    EXPECT_EQ(Page(u->dialog()), "messagePage");
    const QString shown = Find<QLabel>(u->dialog(), "messageTitle")->text() + " " +
                          Find<QLabel>(u->dialog(), "messageText")->text();
    EXPECT_TRUE(shown.contains(c.message)) << shown.toStdString();
    if (std::string(c.name) == "wrong hash") vn::test::SaveScreenshot(u->dialog(), "update-dialog-refused");
    ExpectInstalledUntouched();
  }
}

TEST_F(UpdaterTest, BackgroundChecksLogRefusalsAndHonourSkip) {
  vn::test::WriteFile(dir / "www" / "feed.json", "{\"version\": 1");
  auto u = Make();
  u->checkForUpdates(false);
  ASSERT_TRUE(Settled(*u));
  EXPECT_FALSE(u->dialog()->isVisible());
  EXPECT_NE(u->lastOutcome().find("not a JSON object"), std::string::npos) << u->lastOutcome();

  Publish("1.0.2");
  u->checkForUpdates(false);
  ASSERT_TRUE(Settled(*u));
  ASSERT_EQ(Page(u->dialog()), "offerPage");
  Find<QPushButton>(u->dialog(), "skipButton")->click();
  EXPECT_FALSE(u->dialog()->isVisible());
  EXPECT_EQ(u->state(), Updater::State::Idle);
  // Skipped: background checks stay quiet, a foreground check still offers it.
  u->checkForUpdates(false);
  ASSERT_TRUE(Settled(*u));
  EXPECT_FALSE(u->dialog()->isVisible());
  EXPECT_EQ(u->lastOutcome(), "version 1.0.2 is skipped");
  u->checkForUpdates(true);
  ASSERT_TRUE(Settled(*u));
  EXPECT_EQ(Page(u->dialog()), "offerPage");
  Find<QPushButton>(u->dialog(), "laterButton")->click();
  EXPECT_EQ(u->state(), Updater::State::Idle);
  // Closing the window is Later too.
  u->checkForUpdates(true);
  ASSERT_TRUE(Settled(*u));
  ASSERT_EQ(u->state(), Updater::State::Offered);
  u->dialog()->close();
  EXPECT_EQ(u->state(), Updater::State::Idle);
  // A later version is offered in the background again.
  Publish("1.0.3");
  u->checkForUpdates(false);
  ASSERT_TRUE(Settled(*u));
  EXPECT_EQ(Page(u->dialog()), "offerPage");
  ExpectInstalledUntouched();
}

TEST_F(UpdaterTest, CancelReturnsToTheOfferWithNothingLeftBehind) {
  Publish("1.0.2", "slow", {}, 256 * 1024);
  auto u = Make();
  u->checkForUpdates(true);
  ASSERT_TRUE(Settled(*u));
  Find<QPushButton>(u->dialog(), "installButton")->click();
  ASSERT_TRUE(vn::test::WaitFor([&] { return Find<QProgressBar>(u->dialog(), "updateProgress")->value() > 0; }));
  Find<QPushButton>(u->dialog(), "cancelButton")->click();
  ASSERT_TRUE(vn::test::WaitFor([&] { return u->state() == Updater::State::Offered; }, 30000));
  EXPECT_EQ(u->lastOutcome(), "the download was cancelled");
  EXPECT_EQ(Page(u->dialog()), "offerPage");
  ExpectInstalledUntouched();
}

// Cancel clicked while the download has just ended (its bytes written, the main thread busy):
// nothing is installed and nothing relaunches.
TEST_F(UpdaterTest, CancelAsTheDownloadEndsInstallsNothing) {
  Publish("1.0.2");
  auto u = Make();
  u->checkForUpdates(true);
  ASSERT_TRUE(Settled(*u));
  Find<QPushButton>(u->dialog(), "installButton")->click();
  // The main thread does not look at its queue meanwhile: the download of a small package ends.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(u->state(), Updater::State::Downloading);
  Find<QPushButton>(u->dialog(), "cancelButton")->click();
  ASSERT_TRUE(vn::test::WaitFor([&] { return u->state() == Updater::State::Offered; }, 30000));
  EXPECT_FALSE(vn::test::WaitFor([&] { return u->state() != Updater::State::Offered; }, 1000));
  EXPECT_EQ(u->lastOutcome(), "the download was cancelled");
  ExpectInstalledUntouched();
}

TEST_F(UpdaterTest, APackagedOrBuildFolderCopyOpensTheDownloadPageInsteadOfReplacingItself) {
  Publish("1.0.2");
  env.prefix.reset();
  // The note says which copy it is: a build folder's was never installed by any package.
  for (const bool systemPackage : {true, false}) {
    SCOPED_TRACE(systemPackage ? "system package" : "build folder");
    events.clear();
    env.systemPackage = systemPackage;
    auto u = Make();
    u->checkForUpdates(true);
    ASSERT_TRUE(Settled(*u));
    ASSERT_EQ(Page(u->dialog()), "offerPage");
    auto* note = Find<QLabel>(u->dialog(), "packagedNote");
    EXPECT_TRUE(note->isVisibleTo(u->dialog()));
    EXPECT_EQ(note->text().contains("system package"), systemPackage) << note->text().toStdString();
    EXPECT_EQ(note->text().contains("not installed"), !systemPackage) << note->text().toStdString();
    Find<QPushButton>(u->dialog(), "installButton")->click();
    EXPECT_EQ(events, std::vector<std::string>{"open https://www.example/download/"});
    EXPECT_EQ(u->state(), Updater::State::Idle);
    EXPECT_EQ(vn::test::RunCurrent(prefix), "version 1.0.1");
  }
}

// Before anything is published the feed's address answers 404: that is said as such, not
// as a failed request.
TEST_F(UpdaterTest, AFeedNotYetPublishedIsNoUpdateRatherThanAnError) {
  auto u = Make();
  u->checkForUpdates(true);
  ASSERT_TRUE(Settled(*u));
  EXPECT_EQ(u->state(), Updater::State::Idle);
  EXPECT_EQ(Page(u->dialog()), "messagePage");
  const QString shown = Find<QLabel>(u->dialog(), "messageTitle")->text() + " " +
                        Find<QLabel>(u->dialog(), "messageText")->text();
  EXPECT_TRUE(shown.contains("No update has been published")) << shown.toStdString();
  EXPECT_FALSE(shown.contains("HTTP")) << shown.toStdString();
  EXPECT_NE(u->lastOutcome().find("no update is published"), std::string::npos) << u->lastOutcome();
  ExpectInstalledUntouched();
}

// The repeat is measured on the updater's clock, looked at on each tick: a check once a
// day has passed since the last one, none before.
TEST_F(UpdaterTest, ChecksAgainOnceADayHasPassedOnItsClock) {
  Publish("1.0.1");  // up to date: each check ends quietly
  auto t = std::chrono::system_clock::now();
  hooks.now = [&t] { return t; };
  int checks = 0;
  auto u = std::make_unique<Updater>(
      [&] {
        ++checks;
        return env;
      },
      hooks, defaults);
  u->start(10);
  EXPECT_EQ(checks, 1);
  ASSERT_TRUE(Settled(*u));
  EXPECT_NE(u->lastOutcome().find("up to date"), std::string::npos) << u->lastOutcome();
  t += Updater::kCheckInterval - std::chrono::minutes(1);
  vn::test::SpinFor(300);
  EXPECT_EQ(checks, 1);
  t += std::chrono::minutes(1);
  ASSERT_TRUE(vn::test::WaitFor([&] { return checks == 2; }));
  ASSERT_TRUE(Settled(*u));
  vn::test::SpinFor(300);
  EXPECT_EQ(checks, 2);
  // A foreground check counts as the day's check too.
  t += std::chrono::hours(12);
  u->checkForUpdates(true);
  EXPECT_EQ(checks, 3);
  ASSERT_TRUE(Settled(*u));
  t += std::chrono::hours(13);
  vn::test::SpinFor(300);
  EXPECT_EQ(checks, 3);
  t += std::chrono::hours(11);
  ASSERT_TRUE(vn::test::WaitFor([&] { return checks == 4; }));
}

TEST_F(UpdaterTest, NoFeedSettingChecksNothing) {
  env.feedUrl.clear();
  auto u = Make();
  u->checkForUpdates(false);
  EXPECT_EQ(u->state(), Updater::State::Idle);
  EXPECT_FALSE(u->dialog()->isVisible());
  u->checkForUpdates(true);
  EXPECT_EQ(Page(u->dialog()), "messagePage");
}

// With a window manager running: the offer of the check at launch belongs to the main
// window, comes over it and takes the focus; when another window has covered it, Check for
// Updates brings it to the front again.
TEST_F(UpdaterTest, TheOfferComesOverTheMainWindowAndCheckingAgainBringsItToTheFront) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs the X server";
  if (!vn::test::HaveProgram("/usr/bin/openbox")) GTEST_SKIP() << "openbox is not installed";
  vn::test::Child wm;
  // openbox names itself on the root window before it manages windows: the test waits for the
  // command it runs once its start-up is complete.
  const fs::path ready = dir / "wm-ready";
  ASSERT_TRUE(wm.Start({"/usr/bin/openbox", "--sm-disable", "--startup", "touch " + ready.string()},
                       (dir / "openbox.log").string()));
  ASSERT_TRUE(vn::test::WaitFor([&] { return fs::exists(ready); }, 20000)) << vn::test::ReadFile(dir / "openbox.log");
  QMainWindow main;
  main.setWindowTitle("Main");
  main.resize(700, 500);
  main.show();
  ASSERT_TRUE(vn::test::WaitFor([&] { return main.isVisible() && !Stacking().empty(); }));
  ClickOn(main);
  ASSERT_TRUE(vn::test::WaitFor([&] { return QApplication::activeWindow() == &main; }));

  Publish("1.0.2");
  hooks.dialogParent = [&main]() -> QWidget* { return &main; };
  auto u = Make();
  u->start();
  ASSERT_TRUE(Settled(*u));
  ASSERT_EQ(u->state(), Updater::State::Offered) << u->lastOutcome();
  UpdateDialog* d = u->dialog();
  EXPECT_EQ(d->parentWidget(), &main);
  EXPECT_TRUE(vn::test::WaitFor([&] { return QApplication::activeWindow() == d && Above(d, &main); }))
      << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none");

  // Another window comes over both and takes the focus.
  QWidget other;
  other.setWindowTitle("Other");
  other.resize(1000, 800);
  other.show();
  ASSERT_TRUE(vn::test::WaitFor([&] { return Above(&other, d); }));
  ClickOn(other);
  ASSERT_TRUE(vn::test::WaitFor([&] { return QApplication::activeWindow() == &other && Above(&other, d); }));
  u->checkForUpdates(true);
  EXPECT_TRUE(vn::test::WaitFor([&] { return QApplication::activeWindow() == d && Above(d, &other); }))
      << "active: " << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "none");
  EXPECT_EQ(Page(d), "offerPage");
  u.reset();
  wm.Stop();
}
