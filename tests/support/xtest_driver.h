#pragma once
// Real input for a window under an X server, through the XTest extension (kept apart from
// the Qt code, whose headers clash with Xlib's). display is the application's Xlib Display.
namespace vn::test::xtest {

bool Available(void* display);
void MovePointer(void* display, int x, int y);
void Button(void* display, unsigned button, bool press);
void Key(void* display, unsigned keycode, bool press);
// The keycode of a key symbol in the server's keymap (0 when none).
unsigned Keycode(void* display, unsigned long keysym);
// Waits until the server has handled every request sent so far.
void Sync(void* display);

}  // namespace vn::test::xtest
