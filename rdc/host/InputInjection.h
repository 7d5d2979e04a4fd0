#pragma once
// Input injection and display tweaks of the host.
//
// The viewer's keyboard and pointer messages are replayed into this computer's X session
// through an event sink (XTest), and two optional tweaks make shared screens cheaper to
// capture: the root backgrounds become plain black, and very large displays switch to a
// smaller mode. Both tweaks remember what they changed and put it back when restored.
//
// Every event and every display change runs on the host's "input" work loop, which owns
// the X connection of the sink and of the desktop (X has no main-thread rule, but one
// thread per connection keeps Xlib without locks). The functions below may be called from
// any thread (the host's reader threads) and return at once without waiting for the event.
//
// X11 specifics: the pointer position needs no zoom correction; X has no click-count field,
// so the marker of a double click (a count of 2 or more) posts nothing, the downs and ups of
// the clicks having arrived already; X wheels move in clicks, so scroll pixels are collected
// into clicks of kScrollPixelsPerClick.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

namespace platform::x11 {
class EventSink;
class Desktop;
}  // namespace platform::x11

// down: pressed or released; usage: USB HID keyboard usage (the low byte of the message's),
// posted as the X key code kelmark::rdc::keys::UsageToX11KeyCode gives (none: dropped);
// source: who typed it (a viewer connection's serial number), so that its keys can be
// dropped when it goes. Keys are posted no closer than 25 ms apart; a key after a quiet
// spell goes at once. Keys waiting their turn are bounded (kMaxQueuedKeys): past the bound
// the oldest key press waits no more, and a press finds no room when only releases wait.
// Releases are always queued (beyond the bound they are at most the keys held): a press
// taken out goes with its release only when that release would then let no key go at X
// (the key is not down there, and no other press of it waits ahead), so no key stays down.
// Returns whether the key was queued; a press that was not has no release to come.
bool InjectKeyboardEvent(bool down, uint8_t usage, uint32_t source = 0);
// Drops the presses of the source still waiting their turn, and its releases that would
// then let no key go at X; the releases of its presses already sent stay (a viewer that
// went away types no more, and leaves no key down).
void DropQueuedKeys(uint32_t source);
// count: 0 release, 1 press, 2 or more the double-click marker (nothing on X11).
// button: 0 left, 1 middle, 2 right, 3 and 4 the side buttons; others are ignored.
void InjectMouseButton(int32_t count, uint8_t button);
// Pixels; dy > 0 scrolls up, dx > 0 scrolls right.
void InjectScroll(int32_t dx, int32_t dy);
// Desktop coordinates.
void InjectMouseMoveTo(int32_t x, int32_t y);
void InjectMouseMoveBy(int32_t dx, int32_t dy);

namespace SL::Screen_Capture {

// Screens whose background was replaced: screen number -> the root picture to restore
// (0: the server's default background).
using DisabledUIEffects = std::map<uint32_t, uint32_t>;
// Displays whose mode was changed: display id -> the mode it had.
using ModifiedDisplayModes = std::map<uint32_t, uint64_t>;

// Each runs on the input loop (at once when called there, otherwise queued without
// waiting). A tweak switches on only from off and off only from on.
void DisableUIEffects();
void RestoreUIEffects();
void ModifyDisplayModes();
void RestoreDisplayModes();

}  // namespace SL::Screen_Capture

namespace kelmark::rdc::host {

constexpr int32_t kScrollPixelsPerClick = 20;  // one line step of the viewer's wheel
constexpr int32_t kMaxClicksPerScroll = 30;    // a larger amount from a peer is cut
constexpr uint64_t kKeySpacingMs = 25;
constexpr size_t kMaxQueuedKeys = 400;  // 10 s of typing at the pace above

// The spacing of injected keys: Delay(now) advances the next key time by 25 ms (to now when
// that is earlier) and returns how long the key must wait. Thread-safe.
class KeyPacer {
 public:
  explicit KeyPacer(uint64_t startMs) : next_(startMs) {}
  uint64_t Delay(uint64_t nowMs);

 private:
  std::atomic<uint64_t> next_;
};

// Where injected events and tweaks go. By default the XTest sink and the X desktop of
// $DISPLAY, opened on first use; tests install fakes (an empty pointer drops the events).
void SetInputTargets(std::shared_ptr<platform::x11::EventSink> sink, std::shared_ptr<platform::x11::Desktop> desktop);
// Waits until what was queued on the input loop so far (delayed keys included) has run;
// false after timeoutMs.
bool WaitInputIdle(int timeoutMs = 3000);
// Forgets both tweak records without restoring (tests).
void ResetTweakState();
// The keys waiting their turn (tests).
size_t QueuedKeyCount();

}  // namespace kelmark::rdc::host
