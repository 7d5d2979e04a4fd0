#pragma once
// Which keys are held right now, asked of the X server. Kept apart from Qt code, whose
// headers clash with Xlib's: the display is passed as an opaque pointer. Called on the
// thread that owns the display connection (the main thread for the application's own).
#include <bitset>

namespace platform::x11 {

// One bit per X11 key code (0–255); all clear when display is null.
std::bitset<256> HeldKeyCodes(void* display);

}  // namespace platform::x11
