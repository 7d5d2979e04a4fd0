/*
 * Runs a Socket.IO client over a TLS WebSocket, with the connection work on one network thread
 * that the client's calls reach by posting to its io_context. An attempt goes through resolve,
 * TCP, TLS, WebSocket and the Engine.IO open to the server's confirmation of the namespace, each
 * step starting the next. Incoming text passes through on_text and on_socket_packet to the
 * listeners; emitted packets wait in the socket's queue until the namespace is confirmed, then go
 * through write. The handlers of a connection compare it with conn_ and stop when it has been
 * replaced. Ends that nobody asked for go to lost, which plans the next attempt.
 */
#include "deps/socketio/sio_client.h"

#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "deps/socketio/sio_packet.h"

namespace sio {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Limits on connecting, on each handshake step until the Engine.IO open arrives, and on the
// server's confirmation of the namespace after it.
constexpr auto kConnectLimit = std::chrono::seconds(20);
// How long an orderly close may wait for the server's answer.
constexpr auto kCloseLimit = std::chrono::seconds(2);

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Url {
  std::string host, port, target;
};

// Splits the URL by hand and accepts only the two TLS schemes, in lower case. An authority of
// host:8443 with the path /a?b=1 gives port 8443 and the target /a?b=1&EIO=4&transport=websocket;
// without a port it is 443, without a path /socket.io/.
bool ParseUrl(const std::string& url, Url& out) {
  std::string rest;
  if (url.rfind("https://", 0) == 0) rest = url.substr(8);
  else if (url.rfind("wss://", 0) == 0) rest = url.substr(6);
  else return false;
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/socket.io/" : rest.substr(slash);
  if (authority.empty()) return false;
  // An IPv6 literal has colons of its own, so its port is looked for after the bracket. The host
  // is kept without brackets for the resolver, and on_tls puts them back.
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    out.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    out.port = after.empty() ? "443" : after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    out.port = colon == std::string::npos ? "443" : authority.substr(colon + 1);
  }
  // A colon with nothing after it leaves an empty port, which is refused here and not replaced by
  // the default.
  if (out.host.empty() || out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // The target goes into the HTTP request line, where a space or line break would end it early.
  // The cast keeps bytes from 0x80 up from counting as negative, and so as below 0x20, where char
  // is signed.
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  out.target = path + (path.find('?') == std::string::npos ? "?" : "&") + "EIO=4&transport=websocket";
  return true;
}

}  // namespace

// ---- socket ----

class socket::Impl {
 public:
  explicit Impl(std::string nsp) : nsp_(std::move(nsp)) {}

  // Takes every waiting packet out (the caller holds mutex_).
  std::deque<std::string> take_waiting_locked() {
    // Reset together with the queue, so that the count stays the sum of the waiting packets'
    // sizes.
    waiting_bytes_ = 0;
    return std::exchange(waiting_, {});
  }

  std::string nsp_;
  std::mutex mutex_;  // the tables below
  std::map<std::string, event_listener> handlers_;
  std::deque<std::string> waiting_;        // packets emitted before the namespace was connected
  size_t waiting_bytes_ = 0;               // the bytes of waiting_
  // Weak because the client's Impl owns this object: a strong pointer back would keep both alive
  // forever.
  std::weak_ptr<client::Impl> owner_;
};

// ---- client ----

class client::Impl : public std::enable_shared_from_this<client::Impl> {
 public:
  // The timers are built on ioc_, so ioc_ has to stay declared before them.
  Impl() : reconnect_timer_(ioc_), ping_timer_(ioc_), namespace_timer_(ioc_) {}

  // Shared with the listener setters.
  std::mutex listener_mutex_;
  con_listener open_, fail_;
  close_listener close_;
  reconnect_listener reconnect_;
  socket_listener socket_close_;
  log_listener log_;

  // Atomic because callers set them while the network thread reads them in lost. A limit of 0
  // means no limit.
  std::atomic<unsigned> attempts_limit_{0}, delay_{1500}, delay_max_{5000};
  std::mutex ca_mutex_;
  std::string ca_file_;

  std::atomic<state> state_{state::closed};
  std::shared_ptr<sio::socket::Impl> socket_impl_ = std::make_shared<sio::socket::Impl>("/");
  std::shared_ptr<sio::socket> socket_ = std::make_shared<sio::socket>(socket_impl_);

  // Thread control.
  net::io_context ioc_;
  std::mutex thread_mutex_;
  // Keeps run() from returning while idle, and doubles as the sign that the thread is in service:
  // ensure_thread, emit and close test it under thread_mutex_.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};

  bool on_thread() const { return std::this_thread::get_id() == thread_id_.load(); }

  // Does nothing while the thread is in service. Otherwise it waits for the previous thread to end
  // and starts a new one, unless the caller is that very thread.
  void ensure_thread() {
    std::lock_guard<std::mutex> lock(thread_mutex_);
    if (work_) return;
    if (thread_.joinable()) {
      if (on_thread()) {
        // A listener reconnecting while the thread winds down: keep it running.
        work_.emplace(net::make_work_guard(ioc_));
        return;
      }
      // Assigning a new thread to a std::thread that is still joinable would terminate the
      // program.
      thread_.join();
    }
    // An io_context that ran out of work is stopped, and run() would return at once without this.
    ioc_.restart();
    work_.emplace(net::make_work_guard(ioc_));
    // The thread holds a reference to the Impl, which therefore outlives a client destroyed while
    // the thread still runs.
    thread_ = std::thread([self = shared_from_this()] {
      self->thread_id_ = std::this_thread::get_id();
      for (;;) {
        try {
          // An exception from a handler or listener leaves run(). The loop logs it and calls run()
          // again, so the remaining handlers still get their turn; a normal return means the work
          // is used up.
          self->ioc_.run();
          break;
        } catch (const std::exception& e) {
          self->log(std::string("handler failed: ") + e.what());
        } catch (...) {
          self->log("handler failed");
        }
      }
      self->thread_id_ = std::thread::id();
    });
  }

  // Lets the thread end once its work is done and waits for it; not on the thread itself.
  void join_thread() {
    // The thread is moved out under the lock but joined without it, since handlers that are still
    // finishing may need thread_mutex_, for example in emit.
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(thread_mutex_);
      work_.reset();
      if (thread_.joinable() && !on_thread()) t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

  // Copies the listener under the lock and calls it after release, so a listener may itself set or
  // clear listeners without deadlock.
  void log(const std::string& line) {
    log_listener l;
    {
      std::lock_guard<std::mutex> lock(listener_mutex_);
      l = log_;
    }
    if (l) l(line);
  }

  template <class F, class... A>
  void fire(F member, A... args) {
    // The expression's type is a reference to the member; removing it makes l a copy that stays
    // valid once the lock is gone.
    std::remove_reference_t<decltype(this->*member)> l;
    {
      std::lock_guard<std::mutex> lock(listener_mutex_);
      l = this->*member;
    }
    if (l) l(args...);
  }

  // ---- network-thread state ----
  struct Conn {
    // ws refers to *ctx, so ctx is declared first: it is built before the stream and destroyed
    // after it.
    Conn(net::io_context& ioc, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), resolver(ioc), ws(ioc, *ctx) {}
    std::shared_ptr<ssl::context> ctx;
    tcp::resolver resolver;
    WsStream ws;
    // Its size limit bounds one message from the server: reading past it fails at once.
    beast::flat_buffer buffer{client::max_message_bytes};
    // The front packet is the one being written and must stay in place until async_write
    // completes; adding at the back of a deque does not move it.
    std::deque<std::string> out;
    size_t out_bytes = 0;      // the bytes of out, the one being written included
    bool writing = false;
    bool upgraded = false;     // the WebSocket handshake completed
    bool engine_open = false;  // the Engine.IO open arrived
    bool closing = false;
    uint64_t early_events = 0;  // events dropped before the namespace was connected
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Url url_;
  ConnPtr conn_;
  net::steady_timer reconnect_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer namespace_timer_;  // the server's confirmation of the namespace
  unsigned attempts_ = 0;       // failed attempts in a row
  // Decides in lost whether giving up is reported as a dropped connection or as a failure to
  // connect.
  bool opened_since_connect_ = false;
  bool namespace_connected_ = false;
  int64_t ping_window_ms_ = 45000;

  void do_connect(const Url& url) {
    teardown(false);
    reconnect_timer_.cancel();
    url_ = url;
    attempts_ = 0;
    opened_since_connect_ = false;
    // Set again although connect has done so, because a close posted before this job may have set
    // it to closed in between.
    state_ = state::opening;
    start_attempt();
  }

  // Builds a new TLS context for each attempt, so a changed CA file applies from the next one.
  void start_attempt() {
    std::shared_ptr<ssl::context> ctx;
    try {
      ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      ctx->set_default_verify_paths();
      std::string ca;
      {
        std::lock_guard<std::mutex> lock(ca_mutex_);
        ca = ca_file_;
      }
      if (!ca.empty()) {
        boost::system::error_code ec;
        // The file adds to the system's default certificates. If it cannot be loaded, the attempt
        // goes on with those.
        ctx->load_verify_file(ca, ec);
        if (ec) log("cannot load CA file '" + ca + "': " + ec.message());
      }
    } catch (const std::exception& e) {
      log(std::string("TLS context: ") + e.what());
      lost("no TLS context");
      return;
    }
    auto c = std::make_shared<Conn>(ioc_, ctx);
    conn_ = c;
    // Until the Engine.IO open arrives, the ping timer serves as one deadline of 20 seconds over
    // all the steps, name resolution included. It watches conn_, which must therefore be set
    // first.
    arm_ping(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit).count());
    c->resolver.async_resolve(url_.host, url_.port, [this, self = shared_from_this(), c](
                                                        const boost::system::error_code& ec,
                                                        tcp::resolver::results_type results) {
      // Cancelled operations still call their handlers. After a teardown c is no longer the
      // current connection, and its outcome must not touch the one that followed.
      if (c != conn_) return;
      if (ec) return lost("resolve: " + ec.message());
      beast::get_lowest_layer(c->ws).expires_after(kConnectLimit);
      beast::get_lowest_layer(c->ws).async_connect(
          results, [this, self, c](const boost::system::error_code& ec, const tcp::endpoint&) { on_tcp(c, ec); });
    });
  }

  void on_tcp(const ConnPtr& c, const boost::system::error_code& ec) {
    if (c != conn_) return;
    if (ec) return lost("connect: " + ec.message());
    boost::system::error_code ignored;
    // Sends small packets at once without waiting to fill a segment; a failure costs only latency.
    beast::get_lowest_layer(c->ws).socket().set_option(tcp::no_delay(true), ignored);
    auto& tls = c->ws.next_layer();
    // The server name must be set before the handshake, as a server with several hosts picks its
    // certificate by it.
    SSL_set_tlsext_host_name(tls.native_handle(), url_.host.c_str());
    tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    // A valid chain alone would accept a certificate issued for some other host; this callback
    // also matches it with the URL's host.
    tls.set_verify_callback(ssl::host_name_verification(url_.host));
    beast::get_lowest_layer(c->ws).expires_after(kConnectLimit);
    tls.async_handshake(ssl::stream_base::client,
                        [this, self = shared_from_this(), c](const boost::system::error_code& ec) { on_tls(c, ec); });
  }

  void on_tls(const ConnPtr& c, const boost::system::error_code& ec) {
    if (c != conn_) return;
    if (ec) return lost("TLS handshake: " + ec.message());
    // No limit of the stream's own: the buffer's is the one. (The stream's would first try a
    // closing handshake, whose outcome then hides why the connection ended.)
    c->ws.read_message_max(0);
    c->ws.auto_fragment(false);
    beast::get_lowest_layer(c->ws).expires_after(kConnectLimit);
    const std::string host = url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host;
    c->ws.async_handshake(host + ":" + url_.port, url_.target,
                          [this, self = shared_from_this(), c](const boost::system::error_code& ec) { on_ws(c, ec); });
  }

  void on_ws(const ConnPtr& c, const boost::system::error_code& ec) {
    if (c != conn_) return;
    if (ec) return lost("WebSocket handshake: " + ec.message());
    // The deadline set for the handshake would otherwise cut off the open connection after 20
    // seconds.
    beast::get_lowest_layer(c->ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseLimit;  // also bounds the closing handshake
    // Silence is judged by ping_timer_, which follows the interval the server announces, so the
    // stream's own idle limit and pings stay off.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    c->ws.set_option(t);
    c->upgraded = true;
    read(c);
  }

  // Keeps one read outstanding: the handler deals with the message and then calls read again,
  // until the connection ends.
  void read(const ConnPtr& c) {
    c->ws.async_read(c->buffer, [this, self = shared_from_this(), c](const boost::system::error_code& ec, size_t) {
      if (c != conn_) return;
      if (ec == websocket::error::buffer_overflow)
        return lost("a message over " + Mib(client::max_message_bytes) + " from the server");
      if (ec) return lost(ec == websocket::error::closed ? "closed by the server" : "read: " + ec.message());
      if (!c->ws.got_text()) {
        log("binary frame dropped");
      } else {
        const std::string text = beast::buffers_to_string(c->buffer.data());
        c->buffer.consume(c->buffer.size());
        on_text(c, text);
        // Handling the text may have ended the connection, for example through a close packet, and
        // then no further read may start.
        if (c != conn_) return;
      }
      // Discards a binary frame. After a text message the buffer is already empty.
      c->buffer.consume(c->buffer.size());
      read(c);
    });
  }

  static std::string Mib(size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

  static std::string Shown(const std::string& text) {
    return text.size() > 80 ? text.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)" : text;
  }

  void on_text(const ConnPtr& c, const std::string& text) {
    packet::engine_packet p;
    std::string error;
    if (!packet::decode_engine(text, p, error)) {
      log("packet dropped (" + error + "): " + Shown(text));
      return;
    }
    switch (p.type) {
      case packet::engine_type::open: {
        // A repeated open is ignored, so it neither sends a second "40" nor reports opening again.
        if (c->engine_open) return;
        packet::open_info info;
        if (!packet::decode_open(p.data, info, error)) {
          log("bad open packet (" + error + ")");
          return lost("bad open packet");
        }
        c->engine_open = true;
        // The longest silence allowed: an interval of 25000 ms and a timeout of 20000 ms give
        // 45000 ms from one ping to the next.
        ping_window_ms_ = info.ping_interval + info.ping_timeout;
        arm_ping(ping_window_ms_);
        opened_since_connect_ = true;
        state_ = state::open;
        // 4 marks an Engine.IO message and 0 a Socket.IO connect, here for the default namespace.
        write(c, "40");
        if (c != conn_) return;
        arm_namespace(c);
        // The namespace is not confirmed yet at this point, so what the listener emits waits in
        // the socket's queue.
        fire(&Impl::open_);
        return;
      }
      case packet::engine_type::close:
        return lost("closed by the server");
      case packet::engine_type::ping:
        if (!c->engine_open) return;
        arm_ping(ping_window_ms_);
        // A pong returns the data that came with the ping.
        write(c, "3" + std::string(p.data));
        return;
      case packet::engine_type::pong:
      case packet::engine_type::upgrade:
      case packet::engine_type::noop:
        return;
      case packet::engine_type::message:
        if (!c->engine_open) {
          log("message before the open dropped");
          return;
        }
        return on_socket_packet(c, p.data);
    }
  }

  void on_socket_packet(const ConnPtr& c, std::string_view text) {
    packet::socket_packet p;
    std::string error;
    if (!packet::decode_socket(text, p, error)) {
      log("socket packet dropped (" + error + "): " + Shown(std::string(text)));
      return;
    }
    if (p.nsp != "/") {
      log("packet for namespace " + Shown(p.nsp) + " dropped");
      return;
    }
    switch (p.type) {
      case packet::socket_type::connect: {
        // Must be set before flush_waiting, which takes packets out only for a connected
        // namespace.
        namespace_connected_ = true;
        namespace_timer_.cancel();
        // Reset here and not at the Engine.IO open, so a server that opens but never confirms the
        // namespace still uses up the attempts.
        attempts_ = 0;
        flush_waiting(c);
        return;
      }
      case packet::socket_type::disconnect:
      case packet::socket_type::connect_error:
        // The connection itself stays up and later emits wait again. After a refusal the namespace
        // timer is still running, and ends the connection if no confirmation follows.
        namespace_connected_ = false;
        fire(&Impl::socket_close_, std::string("/"));
        return;
      case packet::socket_type::binary_event:
        log("binary event '" + Shown(p.name) + "': " + std::to_string(p.attachments) + " attachment(s) dropped");
        [[fallthrough]];
      case packet::socket_type::event: {
        if (!namespace_connected_) {
          // Not ours yet: a handler answering it would only add to what waits to be sent.
          // Logged at the 1st, 2nd, 4th, 8th... of a connection.
          const uint64_t n = ++c->early_events;
          // True when n is a power of two: 4 & 3 is 0 and is logged, 6 & 5 is 4 and is not.
          if ((n & (n - 1)) == 0)
            log("event '" + Shown(p.name) + "' before the namespace was connected dropped (" + std::to_string(n) +
                " on this connection)");
          return;
        }
        // The handler is copied and called without the lock, because it may call on, off or emit,
        // which take the same mutex.
        sio::socket::event_listener h;
        {
          std::lock_guard<std::mutex> lock(socket_impl_->mutex_);
          auto it = socket_impl_->handlers_.find(p.name);
          if (it != socket_impl_->handlers_.end()) h = it->second;
        }
        if (h) h(p.name, p.arg);
        return;
      }
      case packet::socket_type::binary_ack:
        log("binary ack dropped");
        return;
      case packet::socket_type::ack:
        return;
    }
  }

  void flush_waiting(const ConnPtr& c) {
    // Without a connection the packets stay queued for the next one.
    if (!c || c != conn_) return;
    std::deque<std::string> packets;
    bool over = false;
    {
      std::lock_guard<std::mutex> lock(socket_impl_->mutex_);
      // Emits waiting for a namespace the server does not confirm are bound like the
      // connection's queue: past it they go with the connection, which ends as a lost one.
      over = socket_impl_->waiting_bytes_ > client::max_queued_bytes;
      if (over || (namespace_connected_ && c->engine_open)) packets = socket_impl_->take_waiting_locked();
    }
    // Called after the lock is released, since lost may take the same mutex when it gives up.
    if (over) return lost("over " + Mib(client::max_queued_bytes) + " emitted before the namespace was connected");
    for (auto& text : packets) write(c, std::move(text));
  }

  // Queues a packet on the current connection; one that would take the queue past its
  // bound ends the connection instead (a server that does not read).
  void write(const ConnPtr& c, std::string text) {
    if (c != conn_ || c->closing) return;
    // Written as a subtraction so that no sum can overflow. out_bytes never passes the bound,
    // because this check comes before each addition.
    if (text.size() > client::max_queued_bytes - c->out_bytes)
      return lost("over " + Mib(client::max_queued_bytes) + " waiting to be sent: the server does not read");
    c->out_bytes += text.size();
    c->out.push_back(std::move(text));
    // With a write in flight the packet just joins the queue, as a WebSocket stream allows one
    // write at a time; the completion handler picks it up.
    if (!c->writing) write_next(c);
  }

  void write_next(const ConnPtr& c) {
    if (c->out.empty() || c->closing) {
      c->writing = false;
      return;
    }
    c->writing = true;
    c->ws.text(true);
    c->ws.async_write(net::buffer(c->out.front()),
                      [this, self = shared_from_this(), c](const boost::system::error_code& ec, size_t) {
                        if (c != conn_) return;
                        if (ec) return lost("write: " + ec.message());
                        c->out_bytes -= c->out.front().size();
                        c->out.pop_front();
                        write_next(c);
                      });
  }

  void arm_ping(int64_t ms) {
    // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns.
    ping_timer_.expires_after(std::chrono::milliseconds(ms));
    auto c = conn_;
    ping_timer_.async_wait([this, self = shared_from_this(), c](const boost::system::error_code& ec) {
      if (ec || c != conn_) return;
      lost(c->engine_open ? "no ping from the server" : "connecting timed out");
    });
  }

  // Arms the deadline of the server's confirmation of the namespace ("40" sent); the
  // server's pings alone do not keep a connection that never confirms it.
  void arm_namespace(const ConnPtr& c) {
    namespace_timer_.expires_after(kConnectLimit);
    namespace_timer_.async_wait([this, self = shared_from_this(), c](const boost::system::error_code& ec) {
      if (ec || c != conn_ || namespace_connected_) return;
      lost("the server did not confirm the namespace");
    });
  }

  // Ends the current connection without an orderly close.
  void teardown(bool orderly) {
    ping_timer_.cancel();
    namespace_timer_.cancel();
    namespace_connected_ = false;
    auto c = std::move(conn_);
    // conn_ is cleared before any operation is cancelled, so handlers that now fail see a mismatch
    // and do not report a lost connection.
    conn_ = nullptr;
    if (!c) return;
    c->resolver.cancel();
    c->closing = true;
    if (orderly && c->upgraded && c->engine_open) {
      // The close frame goes out after the write in flight; the stream's handshake time-out
      // bounds the wait for the server's answer.
      auto kill = std::make_shared<net::steady_timer>(ioc_, kCloseLimit + std::chrono::milliseconds(500));
      // A last resort after 2.5 seconds, half a second beyond the stream's own limit. The close
      // handler holds the timer and cancels it when the handshake ends sooner.
      kill->async_wait([c](const boost::system::error_code& ec) {
        if (ec) return;
        boost::system::error_code ignored;
        beast::get_lowest_layer(c->ws).socket().close(ignored);
      });
      c->ws.async_close(websocket::close_code::normal, [c, kill](const boost::system::error_code&) { kill->cancel(); });
      return;
    }
    boost::system::error_code ignored;
    beast::get_lowest_layer(c->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(c->ws).socket().close(ignored);
  }

  // Any end not asked for by close: try again, or give up when the limit is used.
  void lost(const std::string& why) {
    log("connection lost: " + why);
    teardown(false);
    const unsigned limit = attempts_limit_.load();
    // With a limit of 3, the first attempt and three retries may fail: the fourth failure finds
    // attempts_ at 3 and gives up.
    if (limit != 0 && attempts_ >= limit) {
      state_ = state::closed;
      {
        std::lock_guard<std::mutex> lock(socket_impl_->mutex_);
        // Waiting packets are dropped only on giving up; before a retry they stay for the next
        // connection.
        socket_impl_->take_waiting_locked();
      }
      if (opened_since_connect_) fire(&Impl::close_, close_reason_drop);
      else fire(&Impl::fail_);
      return;
    }
    ++attempts_;
    const double scaled = static_cast<double>(delay_.load()) * std::pow(1.5, static_cast<double>(attempts_ - 1));
    // With the default settings the delays are 1500, 2250 and 3375 ms, then 5000, since 5062.5 is
    // over the maximum. The comparison is made in double, so a large power is capped before the
    // conversion.
    const unsigned delay = static_cast<unsigned>(std::min(scaled, static_cast<double>(delay_max_.load())));
    state_ = state::opening;
    fire(&Impl::reconnect_, attempts_, delay);
    if (state_ != state::opening) return;  // the listener closed or reconnected the client
    reconnect_timer_.expires_after(std::chrono::milliseconds(delay));
    reconnect_timer_.async_wait([this, self = shared_from_this()](const boost::system::error_code& ec) {
      // A close, or a connect that has already started its own attempt, makes this retry obsolete.
      if (ec || state_ != state::opening || conn_) return;
      start_attempt();
    });
  }

  void do_close() {
    reconnect_timer_.cancel();
    {
      std::lock_guard<std::mutex> lock(socket_impl_->mutex_);
      socket_impl_->take_waiting_locked();
    }
    // The exchange yields the earlier state, so closing a client that is already closed does not
    // call the listener again.
    const state before = state_.exchange(state::closed);
    teardown(true);
    if (before != state::closed) fire(&Impl::close_, close_reason_normal);
  }
};

// ---- socket methods ----

socket::socket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

void socket::on(const std::string& name, event_listener listener) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  // A second listener for the same name replaces the first.
  impl_->handlers_[name] = std::move(listener);
}

void socket::off(const std::string& name) {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->handlers_.erase(name);
}

void socket::off_all() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->handlers_.clear();
}

// Queues the packet whatever the connection's state, so it may be called before connect and from
// any thread. Sending is left to flush_waiting.
void socket::emit(const std::string& name, const message::ptr& arg) {
  std::string text = packet::encode_event(name, arg);
  auto owner = impl_->owner_.lock();
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    impl_->waiting_bytes_ += text.size();
    impl_->waiting_.push_back(std::move(text));
  }
  if (!owner) return;
  // The network thread sends what waits once the namespace is connected; without a thread
  // the packet waits for the next connection.
  std::lock_guard<std::mutex> lock(owner->thread_mutex_);
  // conn_ belongs to the network thread, so it is read inside the job and not here.
  if (owner->work_) net::post(owner->ioc_, [owner] { owner->flush_waiting(owner->conn_); });
}

// ---- client methods ----

client::client() : impl_(std::make_shared<Impl>()) { impl_->socket_impl_->owner_ = impl_; }

client::~client() {
  // A thread cannot join itself, so the close is posted first, then the work guard is dropped and
  // the thread detached. Its own reference keeps the Impl alive until it ends.
  if (impl_->on_thread()) {
    // Destroyed by one of its own handlers: the thread ends once its work is done.
    net::post(impl_->ioc_, [i = impl_] { i->do_close(); });
    std::lock_guard<std::mutex> lock(impl_->thread_mutex_);
    impl_->work_.reset();
    if (impl_->thread_.joinable()) impl_->thread_.detach();
    return;
  }
  sync_close();
}

#define SIO_SETTER(method, member, type)                      \
  void client::method(type l) {                               \
    std::lock_guard<std::mutex> lock(impl_->listener_mutex_); \
    impl_->member = std::move(l);                             \
  }
SIO_SETTER(set_open_listener, open_, con_listener)
SIO_SETTER(set_fail_listener, fail_, con_listener)
SIO_SETTER(set_close_listener, close_, close_listener)
SIO_SETTER(set_reconnect_listener, reconnect_, reconnect_listener)
SIO_SETTER(set_socket_close_listener, socket_close_, socket_listener)
SIO_SETTER(set_log_listener, log_, log_listener)
#undef SIO_SETTER

void client::clear_con_listeners() {
  // A listener that fire has already copied may still run once after this returns.
  std::lock_guard<std::mutex> lock(impl_->listener_mutex_);
  impl_->open_ = nullptr;
  impl_->fail_ = nullptr;
  impl_->close_ = nullptr;
  impl_->reconnect_ = nullptr;
}

void client::clear_socket_listeners() {
  std::lock_guard<std::mutex> lock(impl_->listener_mutex_);
  impl_->socket_close_ = nullptr;
}

void client::set_reconnect_attempts(unsigned attempts) { impl_->attempts_limit_ = attempts; }
void client::set_reconnect_delay(unsigned ms) { impl_->delay_ = ms; }
void client::set_reconnect_delay_max(unsigned ms) { impl_->delay_max_ = ms; }
void client::set_ca_file(const std::string& path) {
  // Read when the next attempt starts; a connection that is already up keeps its context.
  std::lock_guard<std::mutex> lock(impl_->ca_mutex_);
  impl_->ca_file_ = path;
}

// False means the URL was refused and nothing changed. True means only that the attempt was
// queued; its outcome arrives through the listeners.
bool client::connect(const std::string& url) {
  Url parsed;
  if (!ParseUrl(url, parsed)) {
    impl_->log("not an https URL: " + url);
    return false;
  }
  // Opening from the moment of the call, so a state query right after sees it.
  impl_->state_ = state::opening;
  impl_->ensure_thread();
  net::post(impl_->ioc_, [i = impl_, parsed] { i->do_connect(parsed); });
  return true;
}

sio::socket::ptr client::socket() { return impl_->socket_; }

void client::close() {
  {
    std::lock_guard<std::mutex> lock(impl_->thread_mutex_);
    if (!impl_->work_) return;  // no thread: nothing is open
  }
  net::post(impl_->ioc_, [i = impl_] { i->do_close(); });
}

void client::sync_close() {
  close();
  // On the network thread waiting for itself would never end, so there this does no more than
  // close.
  if (impl_->on_thread()) return;
  // The close was posted before the work guard is dropped, so the thread still carries it out,
  // closing handshake included, before it ends.
  impl_->join_thread();
}

// True from the Engine.IO open on, which comes before the namespace is confirmed.
bool client::opened() const { return impl_->state_ == state::open; }
client::state client::get_state() const { return impl_->state_; }

}  // namespace sio
