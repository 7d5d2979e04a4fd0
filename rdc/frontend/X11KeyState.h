#pragma once
// Whether a key is held right now, asked of the X server (kept apart from the Qt code,
// whose headers clash with Xlib's). Main thread.
#include <cstdint>

namespace kelmark::rdc::frontend {

// display: the Xlib Display of the application. False for keys without an X11 key code.
bool X11IsVirtualKeyDown(void* display, uint32_t virtualKey);

}  // namespace kelmark::rdc::frontend
