#pragma once
// Shell tests on a real X server (the private Xvfb) driven by the real pointer and keyboard
// through XTest. Tests skip themselves where the server has no XTest. Main thread only.
#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/app/AppTestEnv.h"
#include "tests/support/qt/QtTestSupport.h"
#include "tests/support/xtest_driver.h"

namespace vn::test {

// Without a session bus the X platform plugin opens no bus connection, whose buffers libdbus
// keeps until exit (the leak checker would report them). Set before the application exists.
inline const int kNoSessionBus = setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);

class X11InputTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    display = x11 ? static_cast<void*>(x11->display()) : nullptr;
    if (!xtest::Available(display)) GTEST_SKIP() << "no XTest on this X server";
  }
  void TearDown() override {
    if (display) Move({1270, 1010});  // away from every window
    AppTest::TearDown();
  }

  // Shows the window at a fixed place (there is no window manager) and waits until it can
  // take input.
  void Show(QWidget& window, const QSize& size) {
    window.setGeometry(QRect(QPoint(40, 40), size));
    window.show();
    window.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return window.windowHandle() && window.windowHandle()->isExposed() && window.isActiveWindow(); }));
    SpinFor(50);  // the first paint
  }
  void Move(const QPoint& global) {
    xtest::MovePointer(display, global.x(), global.y());
    xtest::Sync(display);
  }
  void Button(bool press, unsigned button = 1) {
    xtest::Button(display, button, press);
    xtest::Sync(display);
  }
  void Click(const QPoint& global, unsigned button = 1) {
    Move(global);
    SpinFor(20);
    Button(true, button);
    Button(false, button);
  }
  void Key(unsigned long keysym, bool press) {
    const unsigned code = xtest::Keycode(display, keysym);
    ASSERT_NE(code, 0u) << keysym;
    xtest::Key(display, code, press);
    xtest::Sync(display);
  }
  void Type(unsigned long keysym) {
    Key(keysym, true);
    Key(keysym, false);
  }

  void* display = nullptr;
};

}  // namespace vn::test
