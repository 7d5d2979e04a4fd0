#pragma once
// One private connection to the X server, as the capture kit, the event sink and the
// desktop tweaks each open their own: a connection is used by one thread at a time, so
// no connection is shared between threads and no Xlib thread locking is needed.
//
// Protocol errors on our connections never end the process: a process-wide error handler
// records the last error code of each of our connections (other connections keep the
// handler they had), and a lost server marks the connection dead instead of exiting. Once
// dead, a connection must not be called into again: users check IsDead before each call,
// and destroying a dead connection closes only its socket.
//
// This header names Display only as an opaque pointer, so it can be included beside Qt.
#include <memory>
#include <string>

struct _XDisplay;

namespace platform::x11 {

class Connection {
 public:
  // Opens the named display ("" means $DISPLAY). Empty when the server cannot be reached.
  static std::shared_ptr<Connection> Open(const std::string& name = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* Get() const { return display_; }
  // True once the server was lost; every later call on the connection is pointless.
  bool IsDead() const;

  // Runs XSync and returns the code of the first protocol error raised since the last
  // call (0 when none), clearing it.
  int SyncAndTakeError();
  // The first recorded error since the last take, without a round trip; clears it.
  int TakeError();

 private:
  explicit Connection(_XDisplay* display) : display_(display) {}
  _XDisplay* display_;
};

}  // namespace platform::x11
