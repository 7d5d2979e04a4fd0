// The main window on a real X server: embedded remote windows follow their slots, split
// window mode, hidden monitors, the demo video, screenshots of the workspace.
#include <QApplication>
#include <fstream>
#include <mutex>
#include <set>
#include <QMainWindow>
#include <QMediaPlayer>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QToolBar>
#include <QWindow>
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/shell/SessionPresenter.h"
#include "app/shell/MainMenuController.h"
#include "app/shell/ViewSettingsPresenter.h"
#include "app/shell/StatusPagesController.h"
#include "app/Model.h"
#include "app/shell/Selection.h"
#include "app/shell/WorkspaceDemo.h"
#include "app/views/FileTransferHint.h"
#include "app/views/RemoteDesktopStub.h"
#include "app/shell/WorkspaceController.h"
#include "app/shell/ToolbarController.h"
#include "platform/ui/UserDefaults.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/viewer/RDCView.h"
#include "rdc/viewer/RDCWindow.h"
#include "tests/app/AppTestEnv.h"
#include "tests/support/FakeShellServices.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestShell.h"
#include "tests/support/HostProcess.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/XScreen.h"
#include "tests/support/rdc_host_fixture.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/qt/Screenshot.h"

// The media backend of the demo leaves an option dictionary of the system's FFmpeg behind
// when its player goes (allocated and lost inside those libraries, not ours).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libavutil.so\nleak:libffmpegmediaplugin.so\n";
}

namespace {

// Without a session bus the X platform plugin opens no bus connection, whose buffers libdbus
// keeps until exit (the leak checker would report them). Set before the application exists.
const int kNoSessionBus = setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
// Widgets are drawn without GL: the demo's video sink would otherwise make a GL context whose
// driver library is unloaded with allocations the leak checker reports.
const int kNoGl = setenv("QT_XCB_GL_INTEGRATION", "none", 1);

constexpr uint32_t kColours[] = {0xD02020, 0x20A040, 0x2050D0};

class MainWindowX11Test : public vn::test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    services_ = std::make_shared<vn::test::FakeShellServices>();

    defaults_ = platform::ui::UserDefaults::Create((dir_ / "defaults.ini").string());
    defaults_->setObject("FirstRun", false);
    defaults_->setObject("DontRemindFileTransfer", true);  // its shading would tint the slots
    auto& a = shell_.make(collaborators({.userDefaults = defaults_}));
    services_->installInto(a.services());
    a.buildMainWindow();
    for (const char* page : {"Loading", "Ready", "Error"}) {
      auto* w = new QWidget;
      w->setObjectName(page);
      a.statusPages().pages()->addWidget(w);
    }
    a.statusPages().pages()->setCurrentIndex(1);
    a.toolbar().switchChatButton()->setChecked(true);  // the toolbar's chat switch
    a.mainWindow()->setGeometry(40, 40, 1200, 700);
    a.tuneControls();
    a.mainWindow()->show();
    ASSERT_TRUE(vn::test::WaitFor([&] { return a.mainWindow()->isVisible() && a.mainWindow()->windowHandle()->isExposed(); }));
    // The screenshots grab the screen under the window: all of it must be on the screen.
    ASSERT_TRUE(a.mainWindow()->screen()->geometry().contains(a.mainWindow()->frameGeometry()))
        << "window " << a.mainWindow()->frameGeometry().width() << "x" << a.mainWindow()->frameGeometry().height() << " does not fit the screen";

    // One computer with three monitors, each with a remote window of one colour.
    auto node = shell_->uiModel().addUserWithId("u1")->addNodeWithId("n1");
    for (int i = 0; i < 3; ++i) {
      auto* w = new RDCWindow(QRect(0, 0, 320, 200), RDCWindow::Timing{60000, 10});
      w->setDisplayScalingMode(kelmark::rdc::viewer::DisplayScaling::Stretch);  // over the whole window
      auto* view = w->ImageView();
      view->setDrawableSize(QSize(32, 32));
      std::vector<uint32_t> px(32 * 32, 0xFF000000u | kColours[i]);
      view->render(reinterpret_cast<const uint8_t*>(px.data()), px.size() * 4, 32 * 4, 0, 0, 32, 32);
      w->setAttached(true);
      w->setFrameDelivered(true);
      auto m = node->addMonitorWithId(i + 1);
      m->index = i;
      m->window = w;
      windows_.push_back(w);
    }
  }
  void TearDown() override {
    auto& a = *shell_;
    delete a.workspace().fileTransferHint();
    for (auto& w : windows_) delete w.data();
    a.workspace().clearNodePlaceholders();
    delete a.mainWindow();
    delete a.workspace().demoPlayerView();
    shell_.reset();
    services_.reset();
    AppTest::TearDown();
  }

  void Select(vn::app::DisplayArrangeMode mode) {
    shell_->st().displayArrangeMode = mode;
    shell_->switchMonitor("u1", "n1", -1);
    shell_->reloadLayout();
  }

  std::vector<VNRemoteDesktopView*> Slots() {
    auto list = shell_->workspace().remoteDesktopPlaceholderView()->findChildren<VNRemoteDesktopView*>();
    std::vector<VNRemoteDesktopView*> out;
    for (auto* s : list)
      if (s->isVisible()) out.push_back(s);
    return out;
  }

  static QRect GlobalRect(QWidget* w) { return QRect(w->mapToGlobal(QPoint(0, 0)), w->size()); }

  static uint32_t PixelAt(QPoint p) {
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage();
    return img.isNull() ? 0 : (img.pixel(0, 0) & 0xFFFFFF);
  }

  // Every visible slot has its window on its global rectangle, showing its colour.
  bool WindowsOnSlots() {
    auto placed = Slots();
    if (placed.empty()) return false;
    for (auto* s : placed) {
      RDCWindow* w = s->rdcWindow();
      if (!w || !w->isVisible() || w->geometry() != GlobalRect(s)) return false;
      const size_t i = std::find(windows_.begin(), windows_.end(), w) - windows_.begin();
      if (PixelAt(GlobalRect(s).center()) != kColours[i]) return false;
    }
    return true;
  }

  vn::test::TempDir dir_;
  std::shared_ptr<platform::ui::UserDefaults> defaults_;
  std::vector<QPointer<RDCWindow>> windows_;
  std::shared_ptr<vn::test::FakeShellServices> services_;
  vn::test::TestShell shell_;
};

TEST_F(MainWindowX11Test, EmbeddedWindowsFollowTheirSlots) {
  auto& a = *shell_;
  Select(vn::app::DisplayArrangeMode::SplitHorizontal);
  ASSERT_EQ(Slots().size(), 3u);
  ASSERT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000));
  for (auto& w : windows_) EXPECT_TRUE(w->windowFlags() & Qt::FramelessWindowHint);
  vn::test::SaveScreenshot(a.mainWindow(), "split-horizontal");

  a.mainWindow()->move(140, 90);
  EXPECT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000)) << "after the window moved";
  a.mainWindow()->resize(1000, 600);
  EXPECT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000)) << "after the window was resized";

  Select(vn::app::DisplayArrangeMode::SplitVertical);
  ASSERT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000));
  auto placed = Slots();
  EXPECT_GT(placed[1]->mapToGlobal(QPoint()).y(), placed[0]->mapToGlobal(QPoint()).y());
  vn::test::SaveScreenshot(a.mainWindow(), "split-vertical");

  Select(vn::app::DisplayArrangeMode::SingleView);
  ASSERT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000));
  EXPECT_EQ(Slots().size(), 1u);
  EXPECT_FALSE(windows_[1]->isVisible());
  EXPECT_FALSE(windows_[2]->isVisible());
  vn::test::SaveScreenshot(a.mainWindow(), "single-view");
}

TEST_F(MainWindowX11Test, SplitWindowModeAndHiddenMonitors) {
  auto& a = *shell_;
  Select(vn::app::DisplayArrangeMode::SplitWindow);
  ASSERT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000));
  EXPECT_TRUE(windows_[0]->windowFlags() & Qt::FramelessWindowHint);
  for (int i : {1, 2}) {
    EXPECT_TRUE(windows_[i]->isVisible()) << i;
    EXPECT_TRUE(windows_[i]->windowFlags() & Qt::WindowTitleHint) << i;
    EXPECT_FALSE(windows_[i]->windowFlags() & Qt::FramelessWindowHint) << i;
  }

  // Split horizontal with monitor 2 deselected: its window stays hidden.
  shell_->st().displayArrangeMode = vn::app::DisplayArrangeMode::SplitHorizontal;
  a.switchMonitor("u1", "n1", 2);
  a.reloadLayout();
  ASSERT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000));
  EXPECT_EQ(Slots().size(), 2u);
  EXPECT_FALSE(windows_[1]->isVisible());

  // A closed viewer session between a layout pass and the next event: skipped.
  delete windows_[2].data();
  a.mainWindow()->move(60, 60);
  vn::test::SpinFor(50);
  a.reloadLayout();
  EXPECT_TRUE(vn::test::WaitFor(([&] { return WindowsOnSlots(); }), 5000));
}

TEST_F(MainWindowX11Test, LayoutPassesShowAndCloseTheFileTransferHint) {
  auto& a = *shell_;
  defaults_->setObject("DontRemindFileTransfer", false);
  auto hintShown = [&] { return a.workspace().fileTransferHint() && a.workspace().fileTransferHint()->isVisible(); };
  // Working screens: the hint shows; the screens' pictures keep their own colours (no
  // shading over them), near the content's top edge as at its bottom.
  Select(vn::app::DisplayArrangeMode::SplitHorizontal);
  ASSERT_TRUE(hintShown());
  ASSERT_TRUE(vn::test::WaitFor([&] { return a.workspace().fileTransferHint()->fileTransferHintDialogView()->isVisible(); }));
  ASSERT_TRUE(vn::test::WaitFor(([&] { return Slots().size() == 3 && Slots()[1]->rdcWindow()->geometry() == GlobalRect(Slots()[1]); })));
  const QRect second = GlobalRect(Slots()[1]);
  const QPoint top = second.topLeft() + QPoint(20, 20), bottom = second.bottomLeft() + QPoint(20, -20);
  EXPECT_TRUE(vn::test::WaitFor([&] { return PixelAt(bottom) == kColours[1] && PixelAt(top) == kColours[1]; }, 5000))
      << std::hex << PixelAt(top) << " " << PixelAt(bottom);
  vn::test::SpinFor(200);
  vn::test::SaveScreenshot(a.mainWindow(), "file-transfer-hint-over-remote-screens");
  // The dialog lies over the first screen's top-left corner, above the remote window.
  const QRect dialog = a.workspace().fileTransferHint()->fileTransferHintDialogView()->frameGeometry();
  EXPECT_TRUE(GlobalRect(Slots()[0]).contains(dialog.topLeft())) << dialog.x() << "," << dialog.y();
  EXPECT_NE(PixelAt(dialog.center()), kColours[0]);
  Select(vn::app::DisplayArrangeMode::SplitWindow);
  ASSERT_TRUE(hintShown());
  Select(vn::app::DisplayArrangeMode::SplitHorizontal);
  ASSERT_TRUE(hintShown());
  // The last screen has an error: shown for the first ones, closed again for it.
  windows_[2]->setErrorCode(5);
  a.reloadLayout();
  EXPECT_FALSE(a.workspace().fileTransferHint());
  windows_[2]->setErrorCode(0);
  windows_[2]->setFrameDelivered(true);  // a frame after the error
  a.reloadLayout();
  EXPECT_TRUE(hintShown());
  // Switched off: the next pass closes it and shows none.
  defaults_->setObject("DontRemindFileTransfer", true);
  a.reloadLayout();
  EXPECT_FALSE(a.workspace().fileTransferHint());
}

// A screen that sent no picture in time carries the error with a Retry button, which asks
// the computer's viewer sessions for the selected screens and a whole picture of each; a
// screen with another error has no such button.
TEST_F(MainWindowX11Test, AScreenWithoutAPictureInTimeOffersRetry) {
  auto& a = *shell_;
  shell_->st().rdcConnections = {{"g1", "n1"}, {"g2", "other"}};
  auto monitor = shell_->uiModel().userWithId("u1")->nodeWithId("n1")->monitorWithId(1);
  monitor->errorCode = "capture_timeout";
  windows_[0]->setErrorCode(60);
  Select(vn::app::DisplayArrangeMode::SingleView);
  ASSERT_EQ(Slots().size(), 1u);
  auto* overlay = Slots()[0]->overlay();
  ASSERT_NE(overlay, nullptr);
  QPushButton* retry = overlay->errorActionButton();
  ASSERT_TRUE(retry->isVisible());
  EXPECT_EQ(retry->text(), "Retry");
  services_->stream->sent.clear();
  retry->click();
  ASSERT_EQ(services_->stream->sent.size(), 1u);
  EXPECT_EQ(services_->stream->sent[0].group, "g1");
  EXPECT_EQ(services_->stream->sent[0].monitors, (std::set<int32_t>{1}));
  ASSERT_TRUE(vn::test::WaitFor([&] { return Slots()[0]->rdcWindow()->geometry() == GlobalRect(Slots()[0]); }));
  vn::test::SpinFor(200);
  vn::test::SaveScreenshot(a.mainWindow(), "screen-without-picture-retry");

  monitor->errorCode = "capture_failed";
  windows_[0]->setErrorCode(22);
  a.reloadLayout();
  ASSERT_EQ(Slots().size(), 1u);
  ASSERT_NE(Slots()[0]->overlay(), nullptr);
  EXPECT_FALSE(Slots()[0]->overlay()->errorActionButton()->isVisible());
}

// A viewer session with the desktop front end, which makes the remote window and draws
// the host's frames into it.
class ViewerSession {
 public:
  ViewerSession(const std::string& filesRoot, kelmark::rdc::protocol::EncodingType encoding) {
    RDCClientBackend::Options o;
    o.makeFrontend = [this](int id, std::shared_ptr<RDCClientBackend> backend) {
      RDCClientFrontend::Options fo;
      fo.platform = [](QWidget*) { return RDCInputPlatform{}; };  // no keyboard grab in a test
      auto fe = std::make_shared<RDCClientFrontend>(id, std::move(backend), fo);
      std::lock_guard<std::mutex> l(lock_);
      frontend_ = fe;
      return fe;
    };
    o.receivedFilesRoot = filesRoot;
    session = CreateRDCClientBackend(o);
    launched = session->Launch(encoding, 70, false, 10, nullptr, nullptr);
  }
  ~ViewerSession() {
    if (Frontend()) Close();  // a test that stopped early
  }
  std::shared_ptr<RDCClientFrontend> Frontend() {
    std::lock_guard<std::mutex> l(lock_);
    return frontend_;
  }
  RDCWindow* Window() {
    auto fe = Frontend();
    return fe ? fe->Window() : nullptr;
  }
  // Closes the session; whether its window went.
  bool Close() {
    session->Close();
    const bool gone = vn::test::WaitFor([&] { return Window() == nullptr; }, 10000);
    std::lock_guard<std::mutex> l(lock_);
    frontend_.reset();
    return gone;
  }

  std::shared_ptr<RDCClientBackend> session;
  bool launched = false;

 private:
  std::mutex lock_;
  std::shared_ptr<RDCClientFrontend> frontend_;
};

// The shell's part for a viewer session's window, as the hub handlers do it: the monitor
// with its window, attached, then selected and laid out. The host's picture (left half
// `left`, right half `right`, 0xRRGGBB) must then lie in the slot.
void EmbedAndFindPicture(AppDelegate& a, RDCWindow* win, const char* node, int32_t monitorId, uint32_t left,
                         uint32_t right, const QString& screenshot) {
  auto monitor = a.uiModel().userWithId("u1")->addNodeWithId(node)->addMonitorWithId(monitorId);
  monitor->window = win;
  a.viewSettings().adjustDisplayScalingMode(win);
  win->setAttached(true);
  a.st().displayArrangeMode = vn::app::DisplayArrangeMode::SingleView;
  a.switchMonitor("u1", node, -1);
  a.reloadLayout();
  auto list = a.workspace().remoteDesktopPlaceholderView()->findChildren<VNRemoteDesktopView*>();
  std::vector<VNRemoteDesktopView*> placed;
  for (auto* s : list)
    if (s->isVisible()) placed.push_back(s);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]->rdcWindow(), win);
  // The slot where the window's layout pass has settled (the permission strip above the
  // workspace may just have gone). Found again each time: a layout pass that runs meanwhile
  // (the window exposed again, a hub event) makes the slots anew.
  QRect slot;
  QPoint l, r;
  auto settle = [&] {
    VNRemoteDesktopView* shown = nullptr;
    for (auto* s : a.workspace().remoteDesktopPlaceholderView()->findChildren<VNRemoteDesktopView*>())
      if (s->isVisible() && s->rdcWindow() == win) shown = s;
    if (!shown) return false;
    slot = QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size());
    l = QPoint(slot.left() + slot.width() / 4, slot.center().y());
    r = QPoint(slot.left() + 3 * slot.width() / 4, slot.center().y());
    return true;
  };
  auto pixel = [](QPoint p) {
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0, p.x(), p.y(), 1, 1).toImage();
    return img.isNull() ? 0u : (img.pixel(0, 0) & 0xFFFFFF);
  };
  EXPECT_TRUE(vn::test::WaitFor(
      [&] { return settle() && win->geometry() == slot && pixel(l) == left && pixel(r) == right; },
      5000))
      << std::hex << pixel(l) << " " << pixel(r);
  vn::test::SaveScreenshot(a.mainWindow(), screenshot);
  monitor->window = nullptr;
}

// A viewer session against the scripted rdc host: the session's own front end makes the
// remote window and draws the host's frames into it; the shell embeds that window.
TEST_F(MainWindowX11Test, EmbedsTheWindowOfARealViewerSession) {
  vn::test::RdcHostFixture host;
  ViewerSession viewer(dir_.path().string(), kelmark::rdc::protocol::JPEG);
  viewer.session->AddTransport(host.ViewerTransport(), 10);

  // The host lists one 320 × 200 screen and sends a frame: left half orange, right half teal.
  host.Send(vn::test::hostmsg::Monitors({{7, 0, 0, 0, 320, 200, 96, "Desk"}}));
  ASSERT_TRUE(vn::test::WaitFor([&] { return viewer.Window() != nullptr; }, 10000));
  host.Send(vn::test::hostmsg::FrameUpdate({vn::test::hostmsg::RawRect(7, 0, 0, 160, 200, 1, 0xFFE07020),
                                            vn::test::hostmsg::RawRect(7, 160, 0, 160, 200, 1, 0xFF20A090)}));
  RDCWindow* win = viewer.Window();
  ASSERT_TRUE(vn::test::WaitFor([&] { return win->FrameDelivered() && win->ImageView()->picture().pixelColor(300, 100) == QColor(0x20, 0xA0, 0x90); }, 10000));
  EmbedAndFindPicture(*shell_, win, "n2", 7, 0xE07020, 0x20A090, "real-viewer-session-embedded");
  EXPECT_TRUE(viewer.Close());
}

// The viewer's window reaches the workspace from the front ends the shell installs in the
// hub: a session made with the workspace's front ends for its group reports its monitors with
// ids only, as the hub's broker forwards them; the shell takes the window its front end
// recorded, places it, drops the monitor when the host stops listing it, and forgets the
// window once it closed.
TEST_F(MainWindowX11Test, TheWorkspacesFrontEndsHandTheirWindowsOver) {
  auto& a = *shell_;
  a.st().clientId = "u1";  // the node's owner as the shell takes it
  vn::test::RdcHostFixture host;
  RDCClientFrontend::Options fo;
  fo.platform = [](QWidget*) { return RDCInputPlatform{}; };  // no keyboard grab in a test
  RDCClientBackend::Options o;
  o.makeFrontend = a.workspace().remoteWindows().frontends("g4", fo);
  o.receivedFilesRoot = dir_.path().string();
  auto session = CreateRDCClientBackend(o);
  ASSERT_TRUE(session->Launch(
      kelmark::rdc::protocol::JPEG, 70, false, 10,
      [&a](const SL::Screen_Capture::Monitor& m, bool windowOpen, uint32_t error) {
        a.session().onMonitorEvent("n4", "g4", m.Id, m.Index, m.Width, m.Height, std::string(m.Name, strnlen(m.Name, sizeof m.Name)),
                                   windowOpen, error);
      },
      nullptr));
  session->AddTransport(host.ViewerTransport(), 10);
  auto monitor = [&a](int32_t id) -> std::shared_ptr<Monitor> {
    auto user = a.uiModel().userWithId("u1");
    auto node = user ? user->nodeWithId("n4") : nullptr;
    return node ? node->monitorWithId(id) : nullptr;
  };

  // The window opens on the main thread while the session waits for it: the frame follows
  // once it is there (the host's send would otherwise fill the socket meanwhile).
  host.Send(vn::test::hostmsg::Monitors({{7, 0, 0, 0, 320, 200, 96, "Desk"}}));
  ASSERT_TRUE(vn::test::WaitFor([&] { return a.workspace().remoteWindows().window("g4", 7) != nullptr; }, 10000));
  QPointer<RDCWindow> win = a.workspace().remoteWindows().window("g4", 7);
  host.Send(vn::test::hostmsg::FrameUpdate({vn::test::hostmsg::RawRect(7, 0, 0, 160, 200, 1, 0xFFE07020),
                                            vn::test::hostmsg::RawRect(7, 160, 0, 160, 200, 1, 0xFF20A090)}));
  ASSERT_TRUE(vn::test::WaitFor([&] { return monitor(7) && monitor(7)->window; }, 10000));
  EXPECT_EQ(monitor(7)->window, win);
  EXPECT_EQ(a.workspace().remoteWindows().window("other group", 7), nullptr);
  EmbedAndFindPicture(a, win, "n4", 7, 0xE07020, 0x20A090, "installed-front-end-embedded");

  // The host lists another monitor instead: monitor 7 leaves the workspace (its window
  // stays open, hidden, for a later listing), monitor 8 gets a window of its own.
  host.Send(vn::test::hostmsg::Monitors({{8, 1, 0, 0, 320, 200, 96, "Side"}}));
  ASSERT_TRUE(vn::test::WaitFor([&] { return !monitor(7) && monitor(8); }, 10000));
  EXPECT_EQ(a.workspace().remoteWindows().window("g4", 7), win);
  EXPECT_NE(a.workspace().remoteWindows().window("g4", 8), nullptr);
  EXPECT_NE(a.workspace().remoteWindows().window("g4", 8), win);

  // Closed with the session, the windows are forgotten.
  session->Close();
  EXPECT_TRUE(vn::test::WaitFor([&] { return a.workspace().remoteWindows().count() == 0; }, 10000));
  EXPECT_EQ(a.workspace().remoteWindows().window("g4", 7), nullptr);
}

// The same over the wire of a real session: the host program in a process of its own,
// capturing a screen of its own X server (left half orange, right half teal), the viewer
// connected to it over loopback TLS.
TEST_F(MainWindowX11Test, EmbedsTheWindowOfASessionWithTheHostProgramOverTls) {
  std::ifstream file(VN_HOST_XVFB_DISPLAY_FILE);
  std::string hostDisplay;
  ASSERT_TRUE(file >> hostDisplay) << "no host X server";
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(hostDisplay));
  screen.Window(0, 0, screen.Width() / 2, screen.Height(), 0xE07020);
  screen.Window(screen.Width() / 2, 0, screen.Width() - screen.Width() / 2, screen.Height(), 0x20A090);

  std::unique_ptr<vn::e2e::HostProcess> host;
  {
    vn::test::ScopedEnv display("DISPLAY", hostDisplay);
    host = std::make_unique<vn::e2e::HostProcess>(VN_E2E_HOST);
  }
  ASSERT_TRUE(host->Running());
  const std::string first = host->ReadLine();
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  const int png = kelmark::rdc::protocol::PNG;
  ASSERT_EQ(host->Command("launch " + std::to_string(png) + " 70 10"), "ok");
  host->Write("accept");
  uint64_t hostNode = 0;
  auto transport = vn::e2e::ConnectTls(uint16_t(std::stoi(first.substr(5))), "2002", &hostNode);
  ASSERT_TRUE(transport);
  ASSERT_EQ(host->ReadLine(), "ok 2002");

  ViewerSession viewer(dir_.path().string(), kelmark::rdc::protocol::PNG);
  ASSERT_TRUE(viewer.launched);
  viewer.session->AddTransport(transport, 10);
  ASSERT_TRUE(vn::test::WaitFor([&] { return viewer.Window() != nullptr; }, 10000));
  // The stream settings the hub would send once the monitor is selected.
  std::set<int32_t> monitors{viewer.Frontend()->GetMonitorId()};
  ASSERT_TRUE(viewer.session->SendSettings({.frameRate = 10, .quality = 70, .disableUIEffects = false,
                                            .adjustResolution = false, .encoding = kelmark::rdc::protocol::PNG},
                                           &monitors));
  RDCWindow* win = viewer.Window();
  const QImage& picture = win->ImageView()->picture();
  ASSERT_TRUE(vn::test::WaitFor([&] {
    return win->FrameDelivered() && picture.width() == screen.Width() &&
           picture.pixelColor(screen.Width() / 4, screen.Height() / 2) == QColor(0xE0, 0x70, 0x20) &&
           picture.pixelColor(3 * screen.Width() / 4, screen.Height() / 2) == QColor(0x20, 0xA0, 0x90);
  }, 20000));
  EmbedAndFindPicture(*shell_, win, "n3", viewer.Frontend()->GetMonitorId(), 0xE07020, 0x20A090, "host-session-over-tls-embedded");
  EXPECT_TRUE(viewer.Close());
}

TEST_F(MainWindowX11Test, ErrorOverlayOnARemoteScreen) {
  auto& a = *shell_;
  shell_->uiModel().userWithId("u1")->nodeWithId("n1")->monitorWithId(1)->errorCode = "capture_timeout";
  Select(vn::app::DisplayArrangeMode::SingleView);
  auto placed = Slots();
  ASSERT_EQ(placed.size(), 1u);
  ASSERT_NE(placed[0]->overlay(), nullptr);
  auto* pane = placed[0]->overlay()->currentView();
  ASSERT_TRUE(vn::test::WaitFor([&] { return pane->isVisible() && pane->width() == 414; }, 5000));
  // The overlay is centred on the remote picture and drawn opaque (black).
  const QPoint centre = pane->mapToGlobal(QPoint(20, pane->height() / 2));
  EXPECT_TRUE(vn::test::WaitFor([&] { return PixelAt(centre) == 0x000000; }, 5000));
  vn::test::SaveScreenshot(a.mainWindow(), "error-overlay");

  // The computer's error placeholder when it has no screen to show.
  for (auto& w : windows_) w->setAttached(false), w->setErrorCode(5);
  auto stub = std::make_shared<VNRemoteDesktopStubViewController>();
  stub->setError(std::string("hub/node_offline"));
  a.workspace().usePlaceholder("n1", stub);
  a.reloadLayout();
  EXPECT_TRUE(vn::test::WaitFor([&] { return stub->currentView()->isVisible(); }));
  vn::test::SaveScreenshot(a.mainWindow(), "error-placeholder");
}

TEST_F(MainWindowX11Test, DemoPlaysToItsLastFrame) {
  DemoPlayerView::setResourcePath(QString(VN_SOURCE_DIR) + "/resources/media/demo.mp4");
  auto& a = *shell_;
  shell_->st().demoMode = true;
  a.reloadLayout();
  auto* player = qobject_cast<QWidget*>(a.workspace().demoPlayerView());
  ASSERT_NE(player, nullptr);
  auto* demo = static_cast<DemoPlayerView*>(player);
  ASSERT_NE(demo->player(), nullptr);
  ASSERT_TRUE(vn::test::WaitFor([&] { return demo->player()->mediaStatus() == QMediaPlayer::EndOfMedia; }, 20000));
  EXPECT_TRUE(vn::test::HasMoreThanOneColour(demo->lastFrame()));
  // Fitted into the workspace keeping the video's aspect (16:9).
  EXPECT_NEAR(double(player->width()) / player->height(), 16.0 / 9, 0.02);
  vn::test::SaveScreenshot(a.mainWindow(), "demo");

  // A missing file leaves an empty player.
  shell_->st().demoMode = false;
  a.reloadLayout();
  EXPECT_EQ(a.workspace().demoPlayerView(), nullptr);
  DemoPlayerView::setResourcePath(dir_.path().string().c_str() + QString("/none.mp4"));
  shell_->st().demoMode = true;
  a.reloadLayout();
  EXPECT_EQ(static_cast<DemoPlayerView*>(a.workspace().demoPlayerView())->player(), nullptr);
  DemoPlayerView::setResourcePath({});
}

// The menu bar as drawn: File, View, Session and Help, each titled and taking room in the bar,
// also once layout passes have replaced the session menu (and the replaced ones are gone).
TEST_F(MainWindowX11Test, MenuBarShowsViewSessionAndHelp) {
  auto& a = *shell_;
  QMenuBar* bar = a.mainWindow()->menuBar();
  // The visible entries' texts; an entry without room, or with another widget lying over
  // its middle, is named so.
  auto entries = [&] {
    QStringList texts;
    for (QAction* e : bar->actions()) {
      if (!e->isVisible()) continue;
      const QRect r = bar->actionGeometry(e);
      if (r.isEmpty())
        texts << QStringLiteral("<no room>");
      else if (QApplication::widgetAt(bar->mapToGlobal(r.center())) != bar)
        texts << QStringLiteral("<covered>");
      else
        texts << e->text();
    }
    return texts.join(" | ").toStdString();
  };
  const std::string expected = "&File | &View | Session | &Help";
  vn::test::SpinFor(100);  // the menus replaced by the set-up's layout pass are deleted
  EXPECT_EQ(entries(), expected);
  Select(vn::app::DisplayArrangeMode::SplitHorizontal);
  a.reloadLayout();
  vn::test::SpinFor(100);
  EXPECT_EQ(entries(), expected);
  ASSERT_TRUE(a.mainMenu().sessionMenuItem());
  EXPECT_EQ(a.mainMenu().sessionMenuItem()->menu(), a.mainMenu().sessionMenu());
  EXPECT_FALSE(a.mainMenu().sessionMenu()->actions().isEmpty());
  vn::test::SaveScreenshot(bar, "menu-bar");

  // A window whose layout passes come before its set-up titles the menus: no entry blank.
  delete a.mainWindow();
  a.buildMainWindow();
  a.mainWindow()->show();
  a.reloadLayout();
  bar = a.mainWindow()->menuBar();
  ASSERT_TRUE(vn::test::WaitFor([&] { return a.mainWindow()->windowHandle()->isExposed(); }));
  vn::test::SpinFor(100);
  EXPECT_EQ(entries(), expected);
}

// The toolbar meets the workspace without a frame line: its lowest rows have the colour of
// its middle, where the flexible space lies.
TEST_F(MainWindowX11Test, NoLineBetweenToolbarAndWorkspace) {
  auto& a = *shell_;
  Select(vn::app::DisplayArrangeMode::SingleView);
  vn::test::SpinFor(100);
  const QRect bar(a.toolbar().toolbar()->mapToGlobal(QPoint(0, 0)), a.toolbar().toolbar()->size());
  const int x = bar.center().x();
  const uint32_t middle = PixelAt(QPoint(x, bar.center().y()));
  for (int y = bar.bottom() - 3; y <= bar.bottom(); ++y) EXPECT_EQ(PixelAt(QPoint(x, y)), middle) << std::hex << y;
}

TEST_F(MainWindowX11Test, FirstRunFillsTheScreen) {
  auto& a = *shell_;
  delete a.mainWindow();
  defaults_->setObject("FirstRun", true);
  a.buildMainWindow();
  a.tuneControls();
  a.mainWindow()->show();
  ASSERT_TRUE(vn::test::WaitFor([&] { return a.mainWindow()->windowHandle()->isExposed(); }));
  EXPECT_EQ(a.mainWindow()->geometry(), a.mainWindow()->screen()->availableGeometry());
  // Maximised: a window manager fits the frame and all into the work area.
  EXPECT_TRUE(a.mainWindow()->windowState() & Qt::WindowMaximized);
  // Nothing to show yet: the loading page stands in the middle of the window, and the
  // toolbar's last buttons at its right end.
  QWidget* title = a.mainWindow()->findChild<QWidget*>("statusTitleTextField");
  ASSERT_NE(title, nullptr);
  ASSERT_TRUE(vn::test::WaitFor([&] { return title->isVisible(); }));
  const QRect window = GlobalRect(a.mainWindow());
  EXPECT_NEAR(GlobalRect(title).center().x(), window.center().x(), 40);
  for (QWidget* button : {static_cast<QWidget*>(a.toolbar().settingsButton()), static_cast<QWidget*>(a.toolbar().switchChatButton())}) {
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible()) << button->objectName().toStdString();
    EXPECT_TRUE(window.contains(GlobalRect(button))) << button->objectName().toStdString();
    EXPECT_GT(GlobalRect(button).right(), window.right() - 120) << button->objectName().toStdString();
  }
  vn::test::SaveScreenshot(a.mainWindow(), "first-run");
}

}  // namespace
