#pragma once
// The process-wide client of the relay hub: one WebSocket connection over TLS 1.2 to the
// hub named by the settings ("server_host", "hub_port", "hub_url"), verified against the
// system's CA store plus the CA file of "tls_ca_file". It sends the protocol's texts one
// at a time, hands every received text to the protocol on the "hub" work loop, keeps the
// connection alive with pings, gives the hub 30 s from the WebSocket handshake to the
// login's result, reconnects 3 s after every failure and activates the node information
// once the hub confirmed the login. What the hub can make it hold is bounded:
// a text read is at most 16 MiB, reading pauses while 1 MiB of received texts waits for the
// protocol, and a hub that leaves more than 8 MiB of texts unread counts as dead.
//
// Threads: the network work runs on an io_context of its own, served by two threads through
// one strand. login, connect, disconnect_all, close and send may be called from any thread
// (close also from the "hub" work loop); send and schedule_ping are called by the protocol
// only; start once at launch and join at exit, from the main thread (a second join, and
// one without start, ends only what runs). The hub module (Module.h) owns the object and
// joins it first when it stops; instance() is its accessor. join ends its working life.
#include <memory>
#include <string>

#include "hubmodule/hub/HubLink.h"

namespace kelmark::vn2::hubmodule {

class Services;
class Protocol;
class Connections;
class Nodes;

class Hub : public HubLink {
 public:
  friend class HubModule;
  static Hub& instance();

  void start();
  // Starts a connection attempt with the token; false only once the module was stopped.
  bool login(const std::string& token, bool client);
  bool connect(const std::string& request_id, const std::string& user_id, const std::string& node_id);
  bool disconnect_all();
  // Orderly close; waits up to 5 s for the hub to acknowledge, then for handlers to finish.
  void close();
  // Final stop: closes, stops the network threads and joins them.
  void join();
  // Queues one text message; false once closed or stopped, true otherwise (also when no
  // connection is open: the text is then dropped).
  bool send(const std::string& text) override;
  // (Re)starts the ping cycle with the interval in seconds; 0 turns it off.
  bool schedule_ping(int seconds) override;
  // How long the hub may take from the WebSocket handshake to the result of the login
  // ("hello" and "login" answered); past it the connection counts as dead and is made
  // again 3 s later, as after other failures. Default 30 s; tests shorten it. Any thread;
  // applies from the next connection on.
  void set_login_timeout_ms(int ms);
  // Whether the caller runs on the connection's strand or on the "hub" work loop (the
  // threads that deliver the hub's commands).
  bool on_hub_threads() override;
  // Whether the client is closed with no network operation, timer or posted step pending:
  // nothing reaches the hub again before the next login. Any thread.
  bool idle();
  // Whether the client was started and its join has not begun: only then do its threads
  // deliver the hub's commands (tests and fuzz targets drive the protocol directly
  // without it). Any thread.
  bool serving() override;

  ~Hub();

 private:
  class Impl;
  // Made by the hub module with its other objects (they may not be made yet: the client
  // only keeps them).
  Hub(Services& services, Protocol& protocol, Connections& connections, Nodes& nodes);
  std::unique_ptr<Impl> impl_;
};

// The module's stop latch: once stopped, no login and no reconnect for the life of the
// process. The shell stops it at exit; the hub client on unrecoverable errors.
namespace SharedIoContext {
void stop();
bool stopped();
}  // namespace SharedIoContext

}  // namespace kelmark::vn2::hubmodule
