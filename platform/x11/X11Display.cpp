#include "platform/x11/X11Display.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"

namespace platform::x11 {

namespace {

struct Registry {
  std::mutex lock;
  std::map<Display*, int> errors;  // our connections -> first unread error code
  std::set<Display*> dead;
  // Connections given up after their server was lost: never called into again (closing
  // one would wait forever for the lock its failed call left taken), kept reachable here.
  std::vector<Display*> abandoned;
  XErrorHandler previous = nullptr;
  XIOErrorHandler previousIO = nullptr;
};

Registry& Reg() {
  static Registry* r = new Registry;  // outlives every connection, also at exit
  return *r;
}

int OnError(Display* display, XErrorEvent* event) {
  Registry& r = Reg();
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> g(r.lock);
    auto it = r.errors.find(display);
    if (it != r.errors.end()) {
      if (it->second == 0) it->second = event->error_code;
      return 0;
    }
    previous = r.previous;
  }
  return previous ? previous(display, event) : 0;
}

// Xlib's own handler of a lost server ends the process; on our connections the loss only
// marks the connection dead (the exit handler below), other connections keep the old way.
int OnIOError(Display* display) {
  Registry& r = Reg();
  XIOErrorHandler previous;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (r.errors.count(display)) {
      if (r.dead.insert(display).second) TLOG.Warning("the X server of a connection was lost");
      return 0;
    }
    previous = r.previousIO;
  }
  return previous ? previous(display) : 0;
}

void OnIOErrorExit(Display* display, void*) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.lock);
  r.dead.insert(display);
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(OnError);
    XIOErrorHandler previousIO = XSetIOErrorHandler(OnIOError);
    std::lock_guard<std::mutex> g(Reg().lock);
    Reg().previous = previous;
    Reg().previousIO = previousIO;
  });
}

}  // namespace

std::shared_ptr<Connection> Connection::Open(const std::string& name) {
  InstallHandler();
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!display) {
    TLOG.Warning("cannot open display '%s'", name.empty() ? "$DISPLAY" : name.c_str());
    return nullptr;
  }
  XSetIOErrorExitHandler(display, OnIOErrorExit, nullptr);
  {
    std::lock_guard<std::mutex> g(Reg().lock);
    Reg().errors[display] = 0;
  }
  return std::shared_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
  Registry& r = Reg();
  bool dead;
  {
    std::lock_guard<std::mutex> g(r.lock);
    dead = r.dead.count(display_) != 0;
  }
  if (dead) {
    // Xlib's handling of the lost server leaves the display locked by the thread that met
    // the loss: XCloseDisplay would wait for that lock forever. Only the socket is closed
    // (a field read, no Xlib call); the connection's memory is left as it is.
    ::close(ConnectionNumber(display_));
    std::lock_guard<std::mutex> g(r.lock);
    r.abandoned.push_back(display_);
  } else {
    XCloseDisplay(display_);
  }
  std::lock_guard<std::mutex> g(r.lock);
  r.errors.erase(display_);
  r.dead.erase(display_);
}

bool Connection::IsDead() const {
  std::lock_guard<std::mutex> g(Reg().lock);
  return Reg().dead.count(display_) != 0;
}

int Connection::SyncAndTakeError() {
  if (!IsDead()) XSync(display_, False);
  return TakeError();
}

int Connection::TakeError() {
  std::lock_guard<std::mutex> g(Reg().lock);
  int& slot = Reg().errors[display_];
  int code = slot;
  slot = 0;
  return code;
}

}  // namespace platform::x11
