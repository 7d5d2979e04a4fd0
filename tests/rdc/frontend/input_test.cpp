// Qt input events over a remote-screen picture -> the rdc messages the host receives.
#include <gtest/gtest.h>

#include <algorithm>

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include "tests/rdc/frontend/InputHarness.h"

using namespace vn::test;
using Texts = std::vector<std::string>;

namespace {

enum Timer { kEnter = 0, kLeave = 1, kMouse = 2 };

// X11 key codes (evdev numbering).
constexpr quint32 kKeyA = 38, kShiftL = 50, kShiftR = 62, kCapsLock = 66, kControlL = 37, kF1 = 67, kAltL = 64,
                  kHome = 110, kKeyQ = 24;

void Enter(InputHarness& h, int id) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(h.Global(id, QPoint(5, 5))));
  h.Send(id, &e);
}
void Leave(InputHarness& h, int id) {
  QEvent e(QEvent::Leave);
  h.Send(id, &e);
}
void Key(InputHarness& h, int id, quint32 code, bool press, bool repeat = false, bool toWindow = true) {
  QKeyEvent e(press ? QEvent::KeyPress : QEvent::KeyRelease, 0, Qt::NoModifier, code, 0, 0, QString(), repeat);
  h.Send(id, &e, toWindow);
}
void Mouse(InputHarness& h, int id, QEvent::Type type, QPoint local, Qt::MouseButton button = Qt::NoButton) {
  QMouseEvent e(type, QPointF(local), QPointF(h.Global(id, local)), button, button, Qt::NoModifier);
  h.Send(id, &e);
}
void Wheel(InputHarness& h, int id, QPoint pixel, QPoint angle, bool inverted = false,
           Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QWheelEvent e(QPointF(10, 10), QPointF(h.Global(id, QPoint(10, 10))), pixel, angle, Qt::NoButton, mods,
                Qt::NoScrollPhase, inverted);
  h.Send(id, &e);
}

// The pointer is over monitor 1's picture and the entry has settled.
void Track(InputHarness& h, int id = 1) {
  Enter(h, id);
  h.Fire(id, kEnter);
  h.Forget();
}

}  // namespace

TEST(RemoteInput, KeysGoOutAtOnceAsUsagesOnlyWhileThePointerIsOverThePicture) {
  InputHarness h;
  Key(h, 1, kKeyA, true);  // pointer outside: not sent
  Key(h, 1, kKeyA, false);
  Track(h);
  Key(h, 1, kKeyA, true);
  Key(h, 1, kKeyA, true, /*repeat=*/true);
  Key(h, 1, kKeyA, false, /*repeat=*/true);  // X11's repeat pairs: only the press goes out
  Key(h, 1, kKeyA, false);
  Key(h, 1, kF1, true);
  Key(h, 1, kF1, false);
  EXPECT_EQ(h.Received(5), (Texts{"key 4 down", "key 4 down", "key 4 up", "key 58 down", "key 58 up"}));
}

TEST(RemoteInput, ModifierKeysFollowTheModifierFlags) {
  struct Case {
    const char* name;
    std::vector<std::pair<quint32, bool>> keys;
    Texts expected;
  };
  const Case cases[] = {
      {"shift", {{kShiftL, true}, {kShiftL, false}}, {"key 225 down", "key 225 up"}},
      // A second shift changes no flag and is not sent; the flag goes when the last one lifts.
      {"two shifts", {{kShiftL, true}, {kShiftR, true}, {kShiftL, false}, {kShiftR, false}},
       {"key 225 down", "key 229 up"}},
      // Caps lock: the first press turns its flag on, the second off.
      {"caps lock", {{kCapsLock, true}, {kCapsLock, false}, {kCapsLock, true}, {kCapsLock, false}},
       {"key 57 down", "key 57 up"}},
      {"control", {{kControlL, true}, {kControlL, false}}, {"key 224 down", "key 224 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputHarness h;
    Track(h);
    for (auto [code, press] : c.keys) Key(h, 1, code, press);
    EXPECT_EQ(h.Received(c.expected.size()), c.expected);
  }
}

// Outside the picture the flags still follow the keys, once per key even when the event
// passes up through several of the window's widgets: caps lock turned on outside is sent as
// up when pressed again inside.
TEST(RemoteInput, AKeyOutsideThePictureChangesTheFlagsOnce) {
  InputHarness h;
  Key(h, 1, kCapsLock, true, false, /*toWindow=*/false);  // to the picture, then up to the window
  Key(h, 1, kCapsLock, false, false, /*toWindow=*/false);
  EXPECT_EQ(h.Input(1).KeyFlags(), RDCWindowInput::kCapsLock);
  Track(h);
  Key(h, 1, kCapsLock, true, false, /*toWindow=*/false);
  Key(h, 1, kCapsLock, false, false, /*toWindow=*/false);
  EXPECT_EQ(h.Received(1), (Texts{"key 57 up"}));
  EXPECT_EQ(h.Input(1).KeyFlags(), 0u);
}

TEST(RemoteInput, CtrlAltDelSendsControlOptionAndDeleteDownThenUp) {
  InputHarness h;
  h.Input(1).SendCtrlAltDel();
  EXPECT_EQ(h.Received(6), (Texts{"key 224 down", "key 226 down", "key 76 down", "key 224 up", "key 226 up",
                                  "key 76 up"}));
}

TEST(RemoteInput, MovesAndButtonsWaitForTheBatchTimerMovesFirst) {
  InputHarness h;
  Track(h);
  Mouse(h, 1, QEvent::MouseMove, {10, 20});
  Mouse(h, 1, QEvent::MouseMove, {30, 40});  // the latest position wins
  Mouse(h, 1, QEvent::MouseButtonPress, {30, 40}, Qt::LeftButton);
  Mouse(h, 1, QEvent::MouseButtonRelease, {30, 40}, Qt::LeftButton);
  Mouse(h, 1, QEvent::MouseButtonPress, {30, 40}, Qt::RightButton);
  Mouse(h, 1, QEvent::MouseButtonRelease, {30, 40}, Qt::RightButton);
  Mouse(h, 1, QEvent::MouseButtonPress, {30, 40}, Qt::MiddleButton);
  Mouse(h, 1, QEvent::MouseButtonPress, {30, 40}, Qt::BackButton);
  Mouse(h, 1, QEvent::MouseButtonRelease, {30, 40}, Qt::BackButton);
  EXPECT_TRUE(h.Received(0, 0).empty());
  EXPECT_EQ(h.Frontend(1)->timers[kMouse]->lastMs, 30);
  ASSERT_TRUE(h.Fire(1, kMouse));
  EXPECT_EQ(h.Received(8), (Texts{"mouse 30 40 0x00", "mouse -1 -1 0x01", "mouse -1 -1 0x00", "mouse -1 -1 0x04",
                                  "mouse -1 -1 0x00", "mouse -1 -1 0x02", "mouse -1 -1 0x22", "mouse -1 -1 0x02"}));
  // Monitor 2's picture maps to its place on the host desktop.
  Track(h, 2);
  Mouse(h, 2, QEvent::MouseMove, {5, 6});
  ASSERT_TRUE(h.Fire(2, kMouse));
  EXPECT_EQ(h.Received(1), (Texts{"mouse 205 6 0x00"}));  // each front end holds its own buttons
}

TEST(RemoteInput, DoubleClickSendsTwoClicksThenTheOneOffMarker) {
  InputHarness h;
  Track(h);
  Mouse(h, 1, QEvent::MouseButtonPress, {3, 3}, Qt::LeftButton);
  Mouse(h, 1, QEvent::MouseButtonRelease, {3, 3}, Qt::LeftButton);
  Mouse(h, 1, QEvent::MouseButtonDblClick, {3, 3}, Qt::LeftButton);
  Mouse(h, 1, QEvent::MouseButtonRelease, {3, 3}, Qt::LeftButton);
  ASSERT_TRUE(h.Fire(1, kMouse));
  EXPECT_EQ(h.Received(5), (Texts{"mouse -1 -1 0x01", "mouse -1 -1 0x00", "mouse -1 -1 0x01", "mouse -1 -1 0x00",
                                  "mouse -1 -1 0x8001"}));
}

TEST(RemoteInput, WheelIsScaledAndFollowsTheScrollDirection) {
  struct Case {
    const char* name;
    QPoint pixel, angle;
    bool inverted;
    Qt::KeyboardModifiers mods;
    Texts expected;
  };
  const Case cases[] = {
      {"one line up", {}, {0, 120}, false, Qt::NoModifier, {"mouse -1 20 0x08"}},
      {"one line down", {}, {0, -120}, false, Qt::NoModifier, {"mouse -1 -20 0x08"}},
      {"horizontal line", {}, {120, 0}, false, Qt::NoModifier, {"mouse -20 -1 0x10"}},
      {"precise diagonal", {3, 3}, {}, false, Qt::NoModifier, {"mouse -1 3 0x08", "mouse -3 -1 0x10"}},
      {"natural, control held", {0, 7}, {}, true, Qt::ControlModifier, {"mouse -1 -7 0x08"}},
      {"natural, no control", {0, 7}, {}, true, Qt::NoModifier, {"mouse -1 7 0x08"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InputHarness h;
    Track(h);
    Wheel(h, 1, c.pixel, c.angle, c.inverted, c.mods);
    EXPECT_EQ(h.Received(c.expected.size()), c.expected);
  }
}

TEST(RemoteInput, EnteringSendsHeldKeysAndButtonsLeavingForGoodReleasesThem) {
  InputHarness h;
  h.desktop.buttons = 0x01;
  h.desktop.keys = {56, 59};  // left shift and left control held outside
  Enter(h, 1);
  EXPECT_TRUE(h.Received(0, 0).empty());
  ASSERT_TRUE(h.Fire(1, kEnter));
  EXPECT_EQ(h.desktop.hotKeysOff, std::vector<bool>{true});
  EXPECT_EQ(h.Received(3), (Texts{"mouse -1 -1 0x01", "key 225 down", "key 224 down"}));
  h.Forget();

  // On to the picture of monitor 2 within 0.1 s: nothing is released.
  Leave(h, 1);
  Enter(h, 2);
  h.desktop = {};
  ASSERT_TRUE(h.Fire(1, kLeave));
  ASSERT_TRUE(h.Fire(2, kEnter));
  EXPECT_TRUE(h.Received(0, 50).empty());

  // Off every picture: buttons and modifiers are released.
  Leave(h, 2);
  Mouse(h, 2, QEvent::MouseMove, {250, 5});  // outside every picture: dropped, and it
  EXPECT_FALSE(h.Frontend(2)->timers[kLeave]->active);  // cancels the pending leave
  Leave(h, 2);
  ASSERT_TRUE(h.Fire(2, kLeave));
  EXPECT_EQ(h.Received(11), (Texts{"mouse -1 -1 0x00", "mouse -1 -1 0x00", "mouse -1 -1 0x00", "key 224 up",
                                   "key 228 up", "key 226 up", "key 230 up", "key 225 up", "key 229 up",
                                   "key 227 up", "key 231 up"}));
  EXPECT_EQ(h.desktop.hotKeysOff.back(), false);
}

// A key pressed over the picture and let go only after the pointer left: its release is not
// sent from outside, so leaving for good (and taking the keyboard back) releases it.
TEST(RemoteInput, AKeyStillDownWhenThePointerLeavesIsReleased) {
  for (const bool takeBack : {false, true}) {
    SCOPED_TRACE(takeBack ? "Ctrl+Alt+Home" : "leave");
    InputHarness h;
    Track(h);
    Key(h, 1, kKeyA, true);
    Key(h, 1, kF1, true);
    Key(h, 1, kF1, false);
    ASSERT_EQ(h.Received(3).size(), 3u);  // arrived, before they are forgotten
    h.Forget();
    if (takeBack) {
      h.Input(1).TakeKeyboardBack();
    } else {
      Leave(h, 1);
      Key(h, 1, kKeyA, false);  // outside: not sent
      ASSERT_TRUE(h.Fire(1, kLeave));
    }
    const Texts texts = h.Received(12);
    ASSERT_EQ(texts.size(), 12u);
    EXPECT_EQ(texts.back(), "key 4 up");
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "key 58 up"), 0);  // already up
  }
}

// Shift pressed while another window had the keyboard: the window saw no press, yet the
// entry sends it as held, so letting it go inside sends it up; control, let go before the
// pointer came back, is no longer counted as held.
TEST(RemoteInput, ModifiersHeldFromElsewhereAreReleasedInside) {
  InputHarness h;
  Key(h, 1, kControlL, true);  // while the pointer is outside the picture
  h.desktop.keys = {56};       // control let go, shift pressed, while the keyboard was elsewhere
  Enter(h, 1);
  ASSERT_TRUE(h.Fire(1, kEnter));
  Key(h, 1, kShiftL, false);
  Key(h, 1, kControlL, true);
  EXPECT_EQ(h.Received(3), (Texts{"key 225 down", "key 225 up", "key 224 down"}));
}

TEST(RemoteInput, ADragOffThePictureFollowsThePointerOverAnyWindowOfTheSession) {
  InputHarness h;
  Track(h);
  Mouse(h, 1, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton);
  ASSERT_TRUE(h.Fire(1, kMouse));
  Leave(h, 1);
  // Over monitor 2's picture (a window of the same session): mapped through the session.
  Mouse(h, 1, QEvent::MouseMove, h.Frontend(1)->picture->mapFromGlobal(h.Global(2, {7, 8})));
  ASSERT_TRUE(h.Fire(1, kMouse));
  EXPECT_EQ(h.Received(2), (Texts{"mouse -1 -1 0x01", "mouse 207 8 0x01"}));
  h.Forget();
  // Over no window of the session: nothing.
  Mouse(h, 1, QEvent::MouseMove, {-500, -500});
  EXPECT_FALSE(h.Fire(1, kMouse));
}

// Ctrl+Alt+Home over the picture stays with this program: the keyboard comes back at once
// (held keys released on the remote side, the desktop's shortcuts on again), and later keys
// and shortcuts (Ctrl+Q) stay here, until a click on the picture gives it the keys again.
TEST(RemoteInput, CtrlAltHomeTakesTheKeyboardBackUntilThePictureIsClicked) {
  InputHarness h;
  Track(h);
  ASSERT_EQ(h.desktop.hotKeysOff, std::vector<bool>{true});
  const auto shortcut = [&](Qt::Key key, Qt::KeyboardModifiers mods) {
    QKeyEvent e(QEvent::ShortcutOverride, key, mods);
    e.setAccepted(false);
    h.Send(1, &e);
    return e.isAccepted();
  };
  const auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods, quint32 code) {
    QKeyEvent e(QEvent::KeyPress, key, mods, code, 0, 0);
    h.Send(1, &e, /*toWindow=*/false);
  };
  Key(h, 1, kControlL, true);
  Key(h, 1, kAltL, true);
  EXPECT_TRUE(shortcut(Qt::Key_Home, Qt::ControlModifier | Qt::AltModifier));  // no local shortcut takes it
  press(Qt::Key_Home, Qt::ControlModifier | Qt::AltModifier, kHome);
  EXPECT_FALSE(h.Input(1).MouseTrack());
  EXPECT_EQ(h.desktop.hotKeysOff.back(), false);
  const Texts released{"key 224 down", "key 226 down",     "mouse -1 -1 0x00", "mouse -1 -1 0x00", "mouse -1 -1 0x00",
                       "key 224 up",   "key 228 up",       "key 226 up",       "key 230 up",       "key 225 up",
                       "key 229 up",   "key 227 up",       "key 231 up"};
  EXPECT_EQ(h.Received(released.size()), released);

  // The pointer stays over the picture: the keys go to the local menus now.
  Key(h, 1, kHome, false);
  Key(h, 1, kAltL, false);
  Mouse(h, 1, QEvent::MouseMove, {30, 30});
  EXPECT_FALSE(shortcut(Qt::Key_Q, Qt::ControlModifier));
  press(Qt::Key_Q, Qt::ControlModifier, kKeyQ);
  Key(h, 1, kControlL, false);
  EXPECT_EQ(h.Received(released.size() + 1, 200), released);

  // A click on the picture gives it the keys again.
  Mouse(h, 1, QEvent::MouseButtonPress, {30, 30}, Qt::LeftButton);
  EXPECT_TRUE(h.Input(1).MouseTrack());
  h.Forget();
  Key(h, 1, kKeyA, true);
  EXPECT_EQ(h.Received(1), Texts{"key 4 down"});
}

TEST(RemoteInput, WithoutAnOwnerInputIsIgnored) {
  InputHarness h;
  Track(h);
  h.Input(1).SetOwner(nullptr);
  Key(h, 1, kKeyA, true);
  Wheel(h, 1, {}, {0, 120});
  h.Input(1).SendCtrlAltDel();
  Mouse(h, 1, QEvent::MouseButtonPress, {3, 3}, Qt::LeftButton);
  h.Fire(1, kMouse);
  EXPECT_TRUE(h.Received(0, 50).empty());
}
