#pragma once
// Keyboard tables between desktop virtual key codes, USB HID keyboard usages and X11 key
// codes. Key events travel between viewer and host as USB HID usages; the viewer maps the
// virtual key code of a key event to a usage, the host maps a usage straight to the X11
// key code it injects. 255 stands for "not mapped" between virtual keys and usages, 0 for
// "no X11 key".
//
// Virtual key codes are the codes of the desktop keyboard layout the protocol was built
// around (0 = A, 36 = Return, 55 = command, 122 = F1, ...); on Linux, X11 key codes (the
// evdev numbering: kernel key code + 8, as QKeyEvent::nativeScanCode() reports them
// under xcb) are first mapped to those codes.
//
// Two hand-written tables hold every fact: virtual key -> usage and X11 key code ->
// virtual key. Every other direction is derived from them at compile time.
//
// Pure functions without state; any thread.
#include <cstdint>

namespace kelmark::rdc::keys {

inline constexpr uint8_t kUnmappedUsage = 255;
inline constexpr uint16_t kUnmappedVirtualKey = 255;

// Virtual key code -> USB HID keyboard usage; codes above 126 and unmapped codes give 255.
uint8_t VirtualKeyToUsage(uint32_t virtualKey);

// USB HID keyboard usage -> virtual key code: the exact inverse over the mapped keys;
// every other usage gives 255.
uint16_t UsageToVirtualKey(uint32_t usage);

// X11 key code (evdev numbering) -> virtual key code; 255 for keys without one.
uint16_t X11KeyCodeToVirtualKey(uint32_t x11KeyCode);

// Both steps at once: the usage sent for an X11 key code.
inline uint8_t X11KeyCodeToUsage(uint32_t x11KeyCode) {
  return VirtualKeyToUsage(X11KeyCodeToVirtualKey(x11KeyCode));
}

// USB HID keyboard usage -> the X11 key code the host injects for it, in one step: the
// inverse of X11KeyCodeToUsage. Where two X11 keys send the same usage (Insert and Help
// share the help key), the lower key code is injected. 0 for a usage no X11 key sends and
// for anything above 8 bits.
uint32_t UsageToX11KeyCode(uint32_t usage);

}  // namespace kelmark::rdc::keys
