/*
 * Looks a key up by scanning the X server's keymap for key codes that translate to it.
 */
#include "rdc/frontend/X11KeyState.h"

#include <X11/Xlib.h>

#include "rdc/keys/KeyTables.h"

namespace kelmark::rdc::frontend {

bool X11IsVirtualKeyDown(void* display, uint32_t virtualKey) {
  if (!display) return false;
  char keys[32] = {};
  XQueryKeymap(static_cast<Display*>(display), keys);
  // Key code 50, for example, is bit 2 of byte 6.
  for (uint32_t code = 8; code < 256; ++code)
    if (kelmark::rdc::keys::X11KeyCodeToVirtualKey(code) == virtualKey && (keys[code / 8] & (1 << (code % 8))))
      return true;
  return false;
}

}  // namespace kelmark::rdc::frontend
