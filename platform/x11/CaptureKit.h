#pragma once
// The screen-capture kit over X11, behind the SL::Screen_Capture interfaces.
//
// Monitors come from XRandR (XRRGetMonitors; the whole screen when the server has no
// monitor list), with the display product names read from the outputs' EDID. A started
// capture runs one thread ("capture") with its own X connection. Passes follow an exact
// frame clock (SL::Screen_Capture::FrameClock): when XDamage reports a change it captures at
// once when the clock's budget of changed frames (one per frame interval, and a few more
// after a quiet time) holds one, else as soon as it does; the timer's pass at each tick
// that no change went just before delivers monitors newly wanted and, without XDamage,
// every monitor. A pass takes the changed areas from XDamage and grabs each wanted monitor
// that changed with XShmGetImage (XGetImage where shared memory is not available) into a
// picture kept per monitor, or, when little changed, reads only the changed areas into
// that picture; it sets the alpha bytes of X's BGRx pixels to 0xFF in place, reports the
// changed regions through the frame-changed callback (when one is set) and then the whole
// monitor through the new-frame callback. A monitor is delivered whole the first time it
// is wanted, after every resume and whenever its size or position changes; without XDamage
// every interval delivers. At every mouse interval it reports the pointer position when it
// moved and the cursor image (XFixes) when it changed. A grab that fails is reported once through the
// capture-failure callback until a grab of that monitor succeeds again.
//
// Callbacks run on the capture thread with the kit's pixels, valid during the call only.
// The manager may be paused, resumed and given intervals from any thread; Pause returns at
// once, and a pass under way finishes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/ScreenCapture.h"

namespace platform::x11 {

// The kit for the named display ("" = $DISPLAY). It opens its connections when used: its
// monitor list is empty and Start fails while the server cannot be reached.
std::shared_ptr<SL::Screen_Capture::Kit> CreateX11CaptureKit(const std::string& display = {});

// Whether a manager of this kit is paused and its capture thread has stopped between two
// passes, so that no callback runs until it resumes. False for other managers. Any thread.
bool IsPauseInEffect(const SL::Screen_Capture::IScreenCaptureManager& manager);

// An area of a monitor in pixels: left, top, width, height.
struct Rect {
  int x, y, w, h;
};

// Merges damaged areas into fewer, as a pass reads and reports them: an area joins another
// when their bounding box covers at most an eighth more than the two do (the old and new
// place of a moving window become one box), and while more than `most` are left (at least
// one) the allowance doubles until no more are; more than 16 × `most` become their bounding
// box at once. Every pixel of the areas stays covered.
void MergeAreas(std::vector<Rect>& areas, size_t most);

// XFixes hands cursor pixels as unsigned long values holding premultiplied ARGB in their low
// 32 bits; this writes them as BGRA bytes (count pixels, 4 × count bytes).
void CursorPixelsToBGRA(const unsigned long* pixels, size_t count, uint8_t* out);

// The product name of an EDID block (the display descriptor 0xFC), "" when there is none.
std::string EdidProductName(const uint8_t* edid, size_t length);

}  // namespace platform::x11
