#pragma once
// A Socket.IO 5 client over Engine.IO 4, WebSocket transport only, over TLS (Boost.Beast).
//
//   client c;
//   c.set_open_listener(...);            // connection listeners
//   c.socket()->on("event", handler);    // event handlers of the default namespace
//   c.connect("https://host:443/chat/socket.io/");
//   c.socket()->emit("event", obj);
//
// The URL's path is the Engine.IO path: the client opens wss://host:port/path?EIO=4&
// transport=websocket, verifying the server's certificate against the system's CA store,
// plus the CA file given by set_ca_file, and its name against the host.
//
// After the Engine.IO open the client asks for the default namespace; events the server
// sends before confirming it are dropped (logged), and a server that has not confirmed it
// within 20 s has its connection lost.
//
// After every loss that was not asked for by close (error, close by the server, missed
// ping, failed attempt, no namespace confirmation, a message over max_message_bytes, more
// than max_queued_bytes waiting to be sent) the client tries again after delay x
// 1.5^(n-1) ms, at most delay_max, calling the reconnect listener (attempt n, delay)
// first; n counts the losses since the namespace was last confirmed. With an attempt
// limit (0: none), once the limit is used up it reports close(drop) when a connection
// had opened since connect, else fail, and tries no more. close(normal) follows only close.
//
// Threads: one network thread per client, started by connect, runs every listener and
// event handler, one at a time in arrival order. Every method may be called from any
// thread; emit never blocks; close is asynchronous. sync_close also waits until the
// network thread has ended (no listener or handler runs afterwards); called on the network
// thread itself it closes asynchronously instead. Listeners and handlers may call any
// method of the client. Ownership: the client owns its socket objects; socket pointers
// handed out stay valid (and inert) after the client is gone.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "deps/socketio/sio_message.h"

namespace sio {

class client;

class socket {
 public:
  using ptr = std::shared_ptr<socket>;
  // Called with the event name and its first argument (a null message when it has none).
  using event_listener = std::function<void(const std::string& name, const message::ptr& data)>;

  // Registers the handler of an event name, replacing the one registered before.
  void on(const std::string& name, event_listener listener);
  void off(const std::string& name);
  void off_all();
  // Sends the event with one argument (none when arg is empty). Emits made while the
  // namespace is not connected wait, in order, until the server confirms it; close drops
  // them, and so does a connection lost with more than client::max_queued_bytes of them.
  void emit(const std::string& name, const message::ptr& arg = nullptr);

  class Impl;
  explicit socket(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

class client {
 public:
  enum close_reason { close_reason_normal = 0, close_reason_drop = 1 };
  enum class state { closed, opening, open };
  using con_listener = std::function<void()>;
  using close_listener = std::function<void(close_reason)>;
  using reconnect_listener = std::function<void(unsigned attempt, unsigned delay_ms)>;
  using socket_listener = std::function<void(const std::string& nsp)>;
  using log_listener = std::function<void(const std::string& line)>;

  // Largest WebSocket message taken from the server (the largest the chat server sends, a
  // history of 100 messages, stays well below it). A larger one ends the connection as a
  // lost one, with one log line.
  static constexpr size_t max_message_bytes = 4 * 1024 * 1024;
  // Most bytes one connection holds waiting to be sent (pongs, which echo the server's
  // pings, and emits), and most bytes of emits waiting for the namespace. A server that
  // sends but does not read, or never confirms the namespace, would grow the queue without
  // end: past the bound its connection ends as a lost one, with one log line.
  static constexpr size_t max_queued_bytes = 8 * 1024 * 1024;

  client();
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Engine.IO open: the handshake arrived; the namespace is being connected.
  void set_open_listener(con_listener l);
  void set_fail_listener(con_listener l);
  void set_close_listener(close_listener l);
  void set_reconnect_listener(reconnect_listener l);
  // The server ended the namespace ("41" or a connect error).
  void set_socket_close_listener(socket_listener l);
  // Removes the open, fail, close and reconnect listeners (the socket-close one stays).
  void clear_con_listeners();
  void clear_socket_listeners();
  // Where the client reports what went wrong (bad packets, failed attempts); none: quiet.
  void set_log_listener(log_listener l);

  void set_reconnect_attempts(unsigned attempts);  // 0 (the default): unlimited
  void set_reconnect_delay(unsigned ms);           // 1500 by default
  void set_reconnect_delay_max(unsigned ms);       // 5000 by default
  // A PEM file of further trusted CAs; empty for the system's store alone.
  void set_ca_file(const std::string& path);

  // Starts connecting to an https:// (or wss://) URL; ends any connection made before
  // without calling its listeners. false for a URL that is not one.
  bool connect(const std::string& url);
  // The default-namespace socket; the same object for the client's whole life.
  ::sio::socket::ptr socket();
  void close();
  void sync_close();

  bool opened() const;
  state get_state() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sio
