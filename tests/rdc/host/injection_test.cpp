// Input injection and display tweaks over recording X11 targets: key pacing and mapping,
// buttons, wheel clicks, moves, and the two tweaks' on/off records.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "rdc/host/InputInjection.h"
#include "rdc/keys/KeyTables.h"
#include "tests/rdc/host/FakeX11.h"

using kelmark::rdc::host::KeyPacer;
using vn::test::FakeDesktop;
using vn::test::RecordingSink;
using vn::test::SinkEvent;

namespace {

TEST(KeyPacer, KeysGoNoCloserThan25msAndAtOnceAfterAQuietSpell) {
  KeyPacer pacer(1000);                // set up at t = 1000
  EXPECT_EQ(pacer.Delay(1000), 25u);   // the very first key waits 25 ms
  EXPECT_EQ(pacer.Delay(1000), 50u);
  EXPECT_EQ(pacer.Delay(1010), 65u);   // due at 1075
  EXPECT_EQ(pacer.Delay(2000), 0u);    // quiet spell: at once
  for (uint64_t i = 1; i <= 9; ++i) EXPECT_EQ(pacer.Delay(2000), 25 * i);
}

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    kelmark::rdc::host::ResetTweakState();
    kelmark::rdc::host::SetInputTargets(sink_, desktop_);
  }
  void TearDown() override {
    kelmark::rdc::host::WaitInputIdle();
    kelmark::rdc::host::SetInputTargets(nullptr, nullptr);
    kelmark::rdc::host::ResetTweakState();
  }
  std::vector<SinkEvent> Settle() {
    EXPECT_TRUE(kelmark::rdc::host::WaitInputIdle());
    return sink_->Events();
  }
  static SinkEvent Btn(uint32_t b, bool down) { return {"button", b, down, 0, 0, {}}; }
  bool FirstEventArrives() {
    for (int i = 0; i < 3000 && sink_->Events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !sink_->Events().empty();
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
};

TEST_F(Injection, UsagesBecomeXKeyCodesInOrderAndPaced) {
  const uint32_t a = kelmark::rdc::keys::UsageToX11KeyCode(4);
  EXPECT_EQ(a, 38u);  // usage 4 is "a": evdev key code 38
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) InjectKeyboardEvent(i % 2 == 0, 4);
  InjectKeyboardEvent(true, 0x80);  // no key of its own: nothing is posted
  auto events = Settle();
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(events[i], (SinkEvent{"key", a, i % 2 == 0, 0, 0, {}}));
  // Key i is due 25 × i ms after the first at the earliest (the clock counts whole ms).
  for (int i = 1; i < 4; ++i) EXPECT_GE(events[i].at - start, std::chrono::milliseconds(25 * i - 2)) << i;
}

// Every key that went down came up again, in order.
void ExpectNoKeyLeftDown(const std::vector<SinkEvent>& events) {
  std::map<uint32_t, int> down;
  for (const auto& e : events) {
    if (e.kind != "key") continue;
    down[e.code] += e.down ? 1 : -1;
    EXPECT_GE(down[e.code], 0) << "key " << e.code << " released more often than pressed";
  }
  for (const auto& [code, n] : down) EXPECT_EQ(n, 0) << "key " << code << " left down";
}

TEST_F(Injection, KeysOfASourceThatWentAreDroppedButNoneIsLeftDown) {
  // Source 7 holds "b" down once it was sent, then types 50 more letters that wait.
  InjectKeyboardEvent(true, 5, 7);  // b
  for (int i = 0; i < 50; ++i) {
    InjectKeyboardEvent(true, 6, 7);  // c
    InjectKeyboardEvent(false, 6, 7);
  }
  InjectKeyboardEvent(true, 4, 8);  // another source's "a" is not touched
  InjectKeyboardEvent(false, 4, 8);
  ASSERT_TRUE(FirstEventArrives());
  InjectKeyboardEvent(false, 5, 7);  // the release of the sent press, as the end of a viewer queues it
  DropQueuedKeys(7);
  EXPECT_LE(kelmark::rdc::host::QueuedKeyCount(), 4u);  // 8's two keys, the release of "b", one of a sent "c"
  auto events = Settle();
  EXPECT_LE(events.size(), 8u);  // at most what went before the drop, then 3
  ExpectNoKeyLeftDown(events);
  const uint32_t a = kelmark::rdc::keys::UsageToX11KeyCode(4);
  EXPECT_EQ(std::count(events.begin(), events.end(), SinkEvent{"key", a, true, 0, 0, {}}), 1);
}

TEST_F(Injection, WaitingKeysAreBoundedDroppingTheOldestPressesFirst) {
  InjectKeyboardEvent(true, 5, 3);  // held while a flood follows
  ASSERT_TRUE(FirstEventArrives());
  for (int i = 0; i < 5000; ++i) {
    InjectKeyboardEvent(true, uint8_t(6 + i % 20), 3);
    InjectKeyboardEvent(false, uint8_t(6 + i % 20), 3);
  }
  EXPECT_LE(kelmark::rdc::host::QueuedKeyCount(), kelmark::rdc::host::kMaxQueuedKeys);
  // What waits is the newest typing; the release of the held key is never refused.
  InjectKeyboardEvent(false, 5, 3);
  EXPECT_LE(kelmark::rdc::host::QueuedKeyCount(), kelmark::rdc::host::kMaxQueuedKeys);
  DropQueuedKeys(3);
  auto events = Settle();
  ExpectNoKeyLeftDown(events);
  const uint32_t b = kelmark::rdc::keys::UsageToX11KeyCode(5);
  EXPECT_EQ(events.back(), (SinkEvent{"key", b, false, 0, 0, {}}));
}

TEST_F(Injection, ButtonsMapToXButtonsAndTheDoubleClickMarkerPostsNothing) {
  InjectMouseButton(1, 0);
  InjectMouseButton(0, 0);
  InjectMouseButton(2, 0);  // marker of a double click: the clicks already arrived
  InjectMouseButton(1, 2);
  InjectMouseButton(0, 2);
  InjectMouseButton(1, 3);
  InjectMouseButton(1, 4);
  InjectMouseButton(1, 5);  // no such button
  InjectMouseButton(-1, 0);
  EXPECT_EQ(Settle(), (std::vector<SinkEvent>{Btn(1, true), Btn(1, false), Btn(3, true), Btn(3, false),
                                               Btn(8, true), Btn(9, true)}));
}

TEST_F(Injection, WheelPixelsAreCollectedIntoClicks) {
  InjectScroll(0, 10);  // half a click: nothing yet
  InjectScroll(0, 10);  // now one click up
  InjectScroll(0, -45);  // turning back drops the rest: two clicks down, 5 kept
  InjectScroll(20, 0);   // one click right
  InjectScroll(-40, 0);  // two clicks left
  InjectScroll(0, 32767);  // a flood from a peer is cut
  auto events = Settle();
  std::vector<SinkEvent> expected;
  auto click = [&](uint32_t b, int n) {
    for (int i = 0; i < n; ++i) {
      expected.push_back(Btn(b, true));
      expected.push_back(Btn(b, false));
    }
  };
  click(4, 1);
  click(5, 2);
  click(7, 1);
  click(6, 2);
  click(4, kelmark::rdc::host::kMaxClicksPerScroll);
  EXPECT_EQ(events, expected);
}

TEST_F(Injection, MovesGoToTheDesktopPositionUncorrected) {
  InjectMouseMoveTo(960, 540);
  InjectMouseMoveBy(-10, 5);
  EXPECT_EQ(Settle(), (std::vector<SinkEvent>{{"move", 0, false, 960, 540, {}}, {"move", 0, false, 950, 545, {}}}));
}

TEST_F(Injection, BackgroundsAreReplacedOnceAndRestoredOnce) {
  desktop_->background = {{0, 0x1111}, {1, 0x2222}};
  desktop_->refuse = {1};
  SL::Screen_Capture::RestoreUIEffects();  // nothing in force: nothing happens
  SL::Screen_Capture::DisableUIEffects();
  SL::Screen_Capture::DisableUIEffects();  // already in force
  Settle();
  EXPECT_EQ(desktop_->log, (std::vector<std::string>{"blacken 0"}));
  EXPECT_EQ(desktop_->background[0], 0xB1ACu);
  SL::Screen_Capture::RestoreUIEffects();
  SL::Screen_Capture::RestoreUIEffects();
  Settle();
  // Only the screen that was changed is restored, once.
  EXPECT_EQ(desktop_->log, (std::vector<std::string>{"blacken 0", "restore 0"}));
  EXPECT_EQ(desktop_->background[0], 0x1111u);
  EXPECT_EQ(desktop_->background[1], 0x2222u);
}

TEST_F(Injection, LargeDisplaysSwitchToASmallerModeAndBack) {
  using platform::x11::DisplayMode;
  desktop_->modes[7] = {DisplayMode{70, 3840, 2160, 60}, DisplayMode{71, 3200, 1800, 60},
                        DisplayMode{72, 2560, 1440, 60}, DisplayMode{73, 1920, 1080, 60}};
  desktop_->current[7] = desktop_->modes[7][0];
  desktop_->modes[8] = {DisplayMode{80, 1920, 1080, 60}, DisplayMode{81, 1280, 720, 60}};
  desktop_->current[8] = desktop_->modes[8][0];
  SL::Screen_Capture::RestoreDisplayModes();  // without a change first: nothing
  SL::Screen_Capture::ModifyDisplayModes();
  SL::Screen_Capture::ModifyDisplayModes();
  Settle();
  EXPECT_EQ(desktop_->log, (std::vector<std::string>{"mode 7 2560x1440"}));
  SL::Screen_Capture::RestoreDisplayModes();
  SL::Screen_Capture::RestoreDisplayModes();
  Settle();
  EXPECT_EQ(desktop_->log, (std::vector<std::string>{"mode 7 2560x1440", "mode 7 3840x2160"}));
  EXPECT_EQ(desktop_->current[8].id, 80u);
}

}  // namespace
