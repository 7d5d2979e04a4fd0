// A real remote-screen window under Xvfb receives XTest key and pointer events; the host
// receives them as rdc messages.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/session/RDCClientBackend.h"
#include "rdc/viewer/RDCView.h"
#include "tests/support/xtest_driver.h"
#include "tests/support/TempDir.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/rdc_host_fixture.h"

namespace proto = kelmark::rdc::protocol;
using namespace vn::test;

namespace {

// Without a session bus the X platform plugin opens no bus connection, whose buffers libdbus
// keeps until exit (the leak checker would report them). Set before the application exists.
const int kNoSessionBus = setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

void* XDisplay() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? static_cast<void*>(x11->display()) : nullptr;
}

bool HasKey(RdcHostFixture& host, uint32_t usage, bool down) {
  for (auto& k : host.Of<proto::KeyboardEvent>())
    if (k.usage == usage && k.down == down) return true;
  return false;
}

}  // namespace

TEST(RemoteInputX11, AWindowTurnsXTestKeysAndPointerIntoRdcMessages) {
  void* display = XDisplay();
  ASSERT_TRUE(xtest::Available(display));
  TempDir dir;
  RdcHostFixture host;
  // The session makes its front end on its reader thread; this thread takes it under the lock.
  std::mutex madeLock;
  std::shared_ptr<RDCClientFrontend> made;
  const auto Made = [&] {
    std::lock_guard<std::mutex> lock(madeLock);
    return made;
  };
  RDCClientBackend::Options o;
  o.makeFrontend = [&](int id, std::shared_ptr<RDCClientBackend> b) {
    RDCClientFrontend::Options fo;
    fo.timing.startupMs = 1;
    fo.timing.resizeMs = 1;
    fo.releaseMs = 0;
    auto f = std::make_shared<RDCClientFrontend>(id, std::move(b), fo);
    std::lock_guard<std::mutex> lock(madeLock);
    made = f;
    return f;
  };
  o.receivedFilesRoot = dir.path().string();
  auto session = CreateRDCClientBackend(o);
  session->Launch(proto::JPEG, 70, false, 10, nullptr, nullptr);
  session->AddTransport(host.ViewerTransport(), 10);
  host.Send(hostmsg::Monitors({{1, 0, 0, 0, 400, 300, 96, ""}}));
  ASSERT_TRUE(WaitFor([&] {
    const auto f = Made();
    return f && f->Window() && f->Window()->isVisible();
  }));
  const std::shared_ptr<RDCClientFrontend> frontend = Made();
  RDCWindow* window = frontend->Window();
  RDCView* view = window->ImageView();
  ASSERT_TRUE(WaitFor([&] { return !window->Size().isEmpty() && view->width() > 100; }));
  SpinFor(100);  // mapped and laid out

  // The pointer enters the picture; 0.1 s later the keyboard belongs to the remote side.
  const QPoint inside(view->width() / 2, view->height() / 3);
  const QPoint global = view->mapToGlobal(inside);
  xtest::MovePointer(display, global.x() - 5, global.y() - 5);
  xtest::MovePointer(display, global.x(), global.y());
  ASSERT_TRUE(WaitFor([&] { return frontend->IsMouseTracking(); }));
  SpinFor(200);

  xtest::Key(display, 38, true);  // "a"
  xtest::Key(display, 38, false);
  EXPECT_TRUE(WaitFor([&] { return HasKey(host, 4, true) && HasKey(host, 4, false); }));

  xtest::Button(display, 1, true);
  xtest::Button(display, 1, false);
  ASSERT_TRUE(WaitFor([&] { return host.Of<proto::MouseEvent>().size() >= 3; }));
  const RDCPoint remote = frontend->ViewToRemote({inside.x(), inside.y()});
  bool moved = false;
  std::vector<uint16_t> buttons;
  for (auto& m : host.Of<proto::MouseEvent>()) {
    if (m.x == remote.X && m.y == remote.Y) moved = true;
    if (m.x == -1 && m.y == -1) buttons.push_back(m.buttons);
  }
  EXPECT_TRUE(moved);
  EXPECT_EQ(buttons, (std::vector<uint16_t>{0x01, 0x00}));

  // Ctrl+Alt+Home from the real keyboard stays here and takes the keys back: "a" is not
  // sent while the pointer rests over the picture, until a click there gives them back.
  const auto aDowns = [&] {
    size_t n = 0;
    for (auto& k : host.Of<proto::KeyboardEvent>()) n += k.usage == 4 && k.down;
    return n;
  };
  for (unsigned code : {37u, 64u, 110u}) xtest::Key(display, code, true);
  for (unsigned code : {110u, 64u, 37u}) xtest::Key(display, code, false);
  ASSERT_TRUE(WaitFor([&] { return !frontend->IsMouseTracking(); }));
  SpinFor(200);
  EXPECT_FALSE(HasKey(host, 74, true)) << "Home was sent";
  xtest::Key(display, 38, true);
  xtest::Key(display, 38, false);
  SpinFor(300);
  EXPECT_EQ(aDowns(), 1u);
  EXPECT_FALSE(frontend->IsMouseTracking());
  xtest::Button(display, 1, true);
  xtest::Button(display, 1, false);
  ASSERT_TRUE(WaitFor([&] { return frontend->IsMouseTracking(); }));
  SpinFor(200);
  xtest::Key(display, 38, true);
  xtest::Key(display, 38, false);
  EXPECT_TRUE(WaitFor([&] { return aDowns() == 2; }));

  xtest::MovePointer(display, 1270, 1010);  // away from every window of the session
  SpinFor(200);
  session->Close();
  WaitFor([&] { return !frontend->Window(); }, 1000);
  SpinFor(10);
}
