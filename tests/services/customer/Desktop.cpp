/*
 * Fills an X11 screen with a test picture and keeps a clock running on it. Start opens the
 * connection, creates the window, draws once and only then launches the thread, whose loop answers
 * exposures and refreshes the clock. Stop raises the atomic flag, joins the thread and closes the
 * connection last. That order leaves the display to one thread at a time, so the remaining fields
 * need no lock.
 */
#include "tests/services/customer/Desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>

namespace vn::customer {

struct Desktop::Impl {
  Display* display = nullptr;
  Window window = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::time_t shown = 0;

  void Draw() {
    const int screen = DefaultScreen(display);
    const int w = DisplayWidth(display, screen), h = DisplayHeight(display, screen);
    GC gc = XCreateGC(display, window, 0, nullptr);
    const unsigned long colours[4] = {0xD03030, 0x30B050, 0x3050D0, 0xD0B030};
    for (int q = 0; q < 4; ++q) {
      XSetForeground(display, gc, colours[q]);
      // q % 2 picks the column and q / 2 the row, so q = 2 is bottom left. Subtracting the half
      // rounds the size up: a width of 1365 gives offset 682 and size 683, leaving no uncovered
      // column.
      XFillRectangle(display, window, gc, (q % 2) * (w / 2), (q / 2) * (h / 2), static_cast<unsigned>(w - w / 2),
                     static_cast<unsigned>(h - h / 2));
    }
    XSetForeground(display, gc, 0xFFFFFF);
    XFillRectangle(display, window, gc, w / 2 - 160, h / 2 - 30, 320, 60);
    XSetForeground(display, gc, 0x202020);
    const char* lines[] = {"Customer desktop", "(local stand-in)"};
    for (int i = 0; i < 2; ++i)
      XDrawString(display, window, gc, w / 2 - 60, h / 2 - 6 + 18 * i, lines[i], static_cast<int>(std::strlen(lines[i])));
    XFreeGC(display, gc);
    DrawClock();
  }

  // A clock in the caption, as a desktop has: the screen changes every second.
  void DrawClock() {
    const int screen = DefaultScreen(display);
    const int w = DisplayWidth(display, screen), h = DisplayHeight(display, screen);
    GC gc = XCreateGC(display, window, 0, nullptr);
    XSetForeground(display, gc, 0xFFFFFF);
    // Lies inside the white caption box, which reaches 160 to the right and 30 up and down, so
    // clearing the old time touches nothing else.
    XFillRectangle(display, window, gc, w / 2 + 70, h / 2 - 20, 80, 40);
    XSetForeground(display, gc, 0x202020);
    const std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
    XDrawString(display, window, gc, w / 2 + 76, h / 2 + 4, text, static_cast<int>(std::strlen(text)));
    XFreeGC(display, gc);
    // Draw ends with this method, so this flush sends its requests too.
    XFlush(display);
  }

  void Run() {
    const int fd = ConnectionNumber(display);
    while (!stop) {
      // Empties Xlib's own queue before polling, because events already read from the socket would
      // not wake poll.
      while (XPending(display)) {
        XEvent e;
        XNextEvent(display, &e);
        // Exposures come in series; a count of 0 marks the last, so one full redraw serves them
        // all.
        if (e.type == Expose && e.xexpose.count == 0) Draw();
      }
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 200);
      // The 200 ms poll limit means about five checks a second, and also bounds how long Stop
      // waits for an idle loop.
      if (const std::time_t now = std::time(nullptr); now != shown) {
        shown = now;
        DrawClock();
      }
    }
  }
};

Desktop::Desktop() : impl_(std::make_unique<Impl>()) {}
Desktop::~Desktop() { Stop(); }

bool Desktop::Start() {
  auto& d = *impl_;
  d.display = XOpenDisplay(nullptr);
  if (!d.display) return false;
  const int screen = DefaultScreen(d.display);
  XSetWindowAttributes a{};
  // Keeps a window manager from moving, resizing or framing the window.
  a.override_redirect = True;
  a.background_pixel = 0x404040;
  a.event_mask = ExposureMask;
  d.window = XCreateWindow(d.display, RootWindow(d.display, screen), 0, 0,
                           static_cast<unsigned>(DisplayWidth(d.display, screen)),
                           static_cast<unsigned>(DisplayHeight(d.display, screen)), 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XStoreName(d.display, d.window, "Customer desktop");
  XMapRaised(d.display, d.window);
  XSync(d.display, False);
  d.Draw();
  d.thread = std::thread([&d] { d.Run(); });
  return true;
}

// Can be called repeatedly or after a failed Start: a joined thread is no longer joinable and the
// display is null.
void Desktop::Stop() {
  auto& d = *impl_;
  d.stop = true;
  if (d.thread.joinable()) d.thread.join();
  if (d.display) XCloseDisplay(d.display);
  d.display = nullptr;
}

}  // namespace vn::customer
