#pragma once
// Real input for a window under an X server, through the XTest extension (kept apart from
// the Qt code, whose headers clash with Xlib's). display is the application's Xlib Display.
namespace vn::test::xtest {

bool Available(void* display);
void MovePointer(void* display, int x, int y);
void Button(void* display, unsigned button, bool press);
void Key(void* display, unsigned keycode, bool press);

}  // namespace vn::test::xtest
