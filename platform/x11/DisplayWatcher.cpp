/*
 * Start opens a connection, checks for RandR, selects the change events and hands the connection
 * to a thread running Run, which answers each matching event with a call of onChange. Run sleeps
 * in one poll on the X socket and a pipe; Stop writes to that pipe and joins the thread. The
 * display notices build on this with one process-wide watcher that schedules a delayed
 * notification.
 */
#include "platform/x11/DisplayWatcher.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "platform/x11/X11Display.h"

namespace platform::x11 {

struct DisplayWatcher::Impl {
  std::shared_ptr<Connection> conn;
  std::function<void()> onChange;
  int eventBase = 0;
  int stop[2] = {-1, -1};
  std::thread thread;

  void Run() {
    tarvik::Core::SetThreadName("x11:randr");
    Display* dpy = conn->Get();
    const int fd = ConnectionNumber(dpy);
    for (;;) {
      // Empties Xlib's queue before polling: events already read from the socket, for instance
      // during Start's XSync, would not wake poll.
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        XRRUpdateConfiguration(&ev);
        const int type = ev.type - eventBase;
        if (type == RRScreenChangeNotify || type == RRNotify) onChange();
      }
      if (conn->IsDead()) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      if (fds[0].revents & (POLLERR | POLLHUP)) return;
    }
  }
};

DisplayWatcher::DisplayWatcher() : impl_(std::make_unique<Impl>()) {}

DisplayWatcher::~DisplayWatcher() { Stop(); }

std::unique_ptr<DisplayWatcher> DisplayWatcher::Start(std::function<void()> onChange, const std::string& display) {
  auto conn = Connection::Open(display);
  if (!conn) {
    TLOG.Warning("no X display: display changes are not watched");
    return nullptr;
  }
  Display* dpy = conn->Get();
  int eventBase = 0, errorBase = 0;
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase)) {
    TLOG.Warning("the X server has no RandR: display changes are not watched");
    return nullptr;
  }
  std::unique_ptr<DisplayWatcher> w(new DisplayWatcher());
  w->impl_->conn = conn;
  w->impl_->onChange = std::move(onChange);
  w->impl_->eventBase = eventBase;
  XRRSelectInput(dpy, DefaultRootWindow(dpy),
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSync(dpy, False);
  if (::pipe2(w->impl_->stop, O_CLOEXEC) != 0) return nullptr;
  // The thread keeps this raw pointer, which stays valid when w moves to the caller because Impl
  // lives on the heap.
  Impl* impl = w->impl_.get();
  impl->thread = std::thread([impl] { impl->Run(); });
  return w;
}

// Joins before closing, so Run never polls a closed descriptor; the -1 lets a second call, such as
// the destructor's, do nothing. Not to be called from onChange, which runs on the thread being
// joined.
void DisplayWatcher::Stop() {
  if (impl_->thread.joinable()) {
    (void)!::write(impl_->stop[1], "x", 1);
    impl_->thread.join();
  }
  for (int& fd : impl_->stop)
    if (fd >= 0) ::close(fd), fd = -1;
}

void RegisterDisplayNotices(tarvik::USB::Notifications& notifications) {
  notifications.AddPlatformStarter([](tarvik::USB::Notifications& n) {
    static std::unique_ptr<DisplayWatcher> watcher = DisplayWatcher::Start([&n] { n.ScheduleNotify(1500); });
  });
}

}  // namespace platform::x11
