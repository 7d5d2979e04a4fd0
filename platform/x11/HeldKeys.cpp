/*
 * Unpacks the server's 32-byte key map into one bit per key: code 38 is bit 6 of byte 4.
 */
#include "platform/x11/HeldKeys.h"

#include <X11/Xlib.h>

namespace platform::x11 {

std::bitset<256> HeldKeyCodes(void* display) {
  std::bitset<256> held;
  if (!display) return held;
  char keys[32] = {};
  XQueryKeymap(static_cast<Display*>(display), keys);
  for (unsigned code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) held.set(code);
  return held;
}

}  // namespace platform::x11
