#include "hubmodule/hub/Hub.h"

#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cassert>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/NodePublisher.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/hub/Services.h"
#include "hubmodule/shared/common/Settings.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace kelmark::vn2::hubmodule {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The connection's state is touched on the strand only, or while no io thread runs.
#define HUB_ON_STRAND() VN_CHECK_THREAD(on_strand() || !io_running_.load(), "the hub strand")

namespace {

using Strand = net::strand<net::io_context::executor_type>;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using tarvik::Core::Logging::LogThrottle;

// The longest text read from the hub (a node directory is the largest it sends); a longer
// one ends the connection.
constexpr uint64_t kMaxMessage = 16 * 1024 * 1024;
// Reading pauses while the received texts still waiting for the protocol hold more bytes
// than this, so a hub that sends faster than they are handled fills no queue.
constexpr size_t kMaxWaiting = 1024 * 1024;
// The texts waiting to be sent may hold this many bytes. Past it the hub counts as dead:
// it reads nothing while its commands keep asking for replies.
constexpr size_t kMaxQueued = 8 * 1024 * 1024;
// The traffic log of each direction: the first texts, then one a second with the number
// left out, since the hub chooses how many texts come and go.
constexpr uint32_t kTrafficBurst = 200;
constexpr uint64_t kTrafficIntervalMs = 1000;
// How long a hub may take from the WebSocket handshake to the login's result before the
// connection counts as dead (the default of set_login_timeout_ms).
constexpr int kLoginTimeoutMs = 30000;

// One connection attempt: the TLS context (with the CA file configured when it was made)
// and the WebSocket stream over it. Completions keep it alive; a completion whose
// connection is no longer the current one does nothing.
struct Connection {
  Connection(const Strand& strand, std::shared_ptr<ssl::context> c) : ctx(std::move(c)), ws(strand, *ctx) {}
  std::shared_ptr<ssl::context> ctx;
  WsStream ws;
  beast::flat_buffer buffer;
  bool ping_in_flight = false;
  // Bytes of received texts that the "hub" work loop has not handled yet, and whether
  // reading waits for them (see read_more).
  std::atomic<size_t> waiting{0};
  std::atomic<bool> read_paused{false};
};
using ConnectionPtr = std::shared_ptr<Connection>;

long long Ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Counts an asynchronous operation from its start until its completion handler finished
// (or was destroyed unrun).
class OpToken {
 public:
  explicit OpToken(std::atomic<int>& c) : c_(&c) { ++*c_; }
  OpToken(OpToken&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  OpToken(const OpToken&) = delete;
  OpToken& operator=(const OpToken&) = delete;
  ~OpToken() {
    if (c_) --*c_;
  }

 private:
  std::atomic<int>* c_;
};

template <class F>
struct TrackedHandler {
  OpToken token;
  F f;
  template <class... A>
  auto operator()(A&&... args) -> decltype(f(std::forward<A>(args)...)) {
    return f(std::forward<A>(args)...);
  }
};

template <class F>
TrackedHandler<F> Tracked(std::atomic<int>& counter, F f) {
  return TrackedHandler<F>{OpToken(counter), std::move(f)};
}

}  // namespace

// ---- helpers named by the module ----

using shutdown_f = std::function<void()>;

bool try_catch(const std::function<void()>& action, const char* name) {
  try {
    action();
    return false;
  } catch (const std::exception& e) {
    TLOG.Debug("%s exception: %s", name, e.what());
    return true;
  } catch (...) {
    TLOG.Debug("%s unknown exception", name);
    return true;
  }
}

void io_service_run(net::io_context& ioc, const char* name) {
  TLOG.Debug("%s enter", name);
  while (!ioc.stopped()) try_catch([&] { ioc.run(); }, name);
  TLOG.Debug("%s exit", name);
}

void wait_for_handlers_completion(const char* name, net::io_context& ioc, std::atomic<int>& counter) {
  TLOG.Debug("%s: %s", name, "wait_for_handlers_completion");
  const auto begin = Clock::now();
  while (counter.load() > 0) {
    boost::system::error_code ec;
    const size_t done = ioc.poll(ec);
    if (ec) {
      TLOG.Warning("%s(%s): %s", "wait_for_handlers_completion", name, ec.message().c_str());
      break;
    }
    if (done) {
      TLOG.Debug("%s(%s): %zu done, %d active", "wait_for_handlers_completion", name, done, counter.load());
      continue;
    }
    if (counter.load() == 0 || Ms(begin, Clock::now()) >= 29950) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (counter.load() > 0)
    TLOG.Debug("%s(%s): remain %d active async. operation(s)", "wait_for_handlers_completion", name, counter.load());
}

namespace SharedIoContext {
namespace {
net::io_context& Latch() {
  static net::io_context latch(1);
  return latch;
}
}  // namespace
void stop() { Latch().stop(); }
bool stopped() { return Latch().stopped(); }
}  // namespace SharedIoContext

// ---- implementation ----

class Hub::Impl {
 public:
  Impl(Services& services, Protocol& protocol, Connections& connections, Nodes& nodes);
  ~Impl();

  void start();
  bool login(const std::string& token, bool client);
  bool connect(const std::string& request_id, const std::string& user_id, const std::string& node_id);
  bool disconnect_all();
  void close();
  void join();
  bool send(const std::string& text);
  bool schedule_ping(int seconds);
  void set_login_timeout_ms(int ms) { login_timeout_ms_ = ms; }
  bool on_hub_threads() const { return on_strand() || (hub_loop_ && hub_loop_->IsLoopThread()); }
  bool idle() const { return closing_.load() && active_.load() == 0; }
  bool serving() const { return serving_.load(); }

 private:
  bool inactive() const { return SharedIoContext::stopped() || closing_.load(); }
  bool on_strand() const { return strand_.running_in_this_thread(); }
  template <class F>
  auto track(F f) {
    return Tracked(active_, std::move(f));
  }
  void traffic(LogThrottle& throttle, const char* what, const std::string& text);

  void do_login(const std::string& token, bool client);
  void resolve_handler(const std::shared_ptr<tcp::resolver>& resolver, const boost::system::error_code& ec,
                       const tcp::resolver::results_type& results);
  void connect_handler(const ConnectionPtr& c, const boost::system::error_code& ec);
  void ssl_handshake_handler(const ConnectionPtr& c, const boost::system::error_code& ec);
  void wss_handshake_handler(const ConnectionPtr& c, const boost::system::error_code& ec);
  bool verifyCertificate(bool preverified, ssl::verify_context& ctx, ssl::host_name_verification& host_check);
  void on_hub_event(uint64_t id, const std::string& code, const std::string& node_id);
  void login_expired(const boost::system::error_code& ec, uint64_t seq);
  void activate();
  void schedule_read(const ConnectionPtr& c);
  void read_more(const ConnectionPtr& c);
  void processed(const ConnectionPtr& c, size_t size);
  void schedule_write();
  void clear_queue();
  void do_schedule_ping(int seconds);
  void ping(const ConnectionPtr& c);
  void ping_expired(const boost::system::error_code& ec, int seconds, uint64_t seq);
  void schedule_reconnect(bool ssl_shutdown);
  void reconnect(const boost::system::error_code& ec, bool ssl_shutdown, uint64_t seq);
  void do_schedule_ssl_shutdown(shutdown_f action);
  void cancel_timers();
  void deactivate();

  // The module's.
  Services& services_;
  Protocol& protocol_;
  Connections& connections_;
  net::io_context ioc_;
  Strand strand_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::deque<std::string> queue_;  // strand; the head is being written
  size_t queued_bytes_ = 0;        // strand; the bytes of queue_
  std::atomic<int> active_{0};
  net::steady_timer reconnect_timer_;
  net::steady_timer ping_timer_;
  net::steady_timer login_timer_;  // from the WebSocket handshake to the login's result
  bool reconnect_armed_ = false, ping_armed_ = false, login_armed_ = false;
  uint64_t reconnect_seq_ = 0, ping_seq_ = 0, login_seq_ = 0;  // a completion of an older wait does nothing
  std::atomic<int> login_timeout_ms_{kLoginTimeoutMs};
  std::atomic<int> misses_{0};
  ConnectionPtr conn_;                          // strand
  std::shared_ptr<tcp::resolver> resolver_;     // strand
  std::atomic<uint64_t> open_id_{0};            // non-zero while a WebSocket is open
  uint64_t connection_count_ = 0;               // strand
  std::atomic<bool> traffic_on_{true};
  LogThrottle recv_log_{kTrafficBurst, kTrafficIntervalMs}, sent_log_{kTrafficBurst, kTrafficIntervalMs};
  std::atomic<bool> io_running_{false};
  std::string token_;                           // strand
  bool client_ = false;                         // strand
  std::string host_, service_;                  // strand
  std::atomic<bool> closing_{true};
  bool started_ = false;            // main thread
  std::atomic<bool> joined_{false};
  std::atomic<bool> serving_{false};  // from start until join begins
  std::atomic<int> hub_subscription_{-1};
  tarvik::Core::WorkLoop::Ptr hub_loop_;
  std::unique_ptr<NodePublisher> publisher_;
  Clock::time_point login_start_, resolved_, connected_, tls_done_;
};

Hub::Impl::Impl(Services& services, Protocol& protocol, Connections& connections, Nodes& nodes)
    : services_(services),
      protocol_(protocol),
      connections_(connections),
      strand_(net::make_strand(ioc_)),
      reconnect_timer_(strand_),
      ping_timer_(strand_),
      login_timer_(strand_) {
  hub_loop_ = tarvik::Core::WorkLoop::Create("hub");
  hub_loop_->Start(1);
  publisher_ = std::make_unique<NodePublisher>(hub_loop_, services_, protocol_, connections_, nodes,
                                               [this] { return inactive(); });
}

Hub::Impl::~Impl() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  hub_loop_->Terminate(true);
}

void Hub::Impl::traffic(LogThrottle& throttle, const char* what, const std::string& text) {
  uint64_t held = 0;
  if (!throttle.Pass(held)) return;
  const std::string shown = text_for_log(text);
  const std::string more = held ? " (" + std::to_string(held) + " more not logged)" : std::string();
  if (traffic_on_.load()) tarvik::Core::Logging::Logger("hub", 7).Info("%s: %s%s", what, shown.c_str(), more.c_str());
  TLOG.Info("%s: %s%s", what, shown.c_str(), more.c_str());
}

void Hub::Impl::start() {
  started_ = true;
  serving_ = !joined_.load();
  work_.emplace(net::make_work_guard(ioc_));
  io_running_ = true;
  threads_.resize(2);
  for (auto& t : threads_) t = std::thread([this] { io_service_run(ioc_, "thread(io_service::run)"); });
  tarvik::SSL::Initialize();
  services_.InfoStartup();
  publisher_->start();
}

bool Hub::Impl::login(const std::string& token, bool client) {
  TLOG.Debug("%s", "login");
  if (SharedIoContext::stopped()) return false;
  closing_ = false;
  net::post(strand_, track([this, token, client] { do_login(token, client); }));
  return true;
}

void Hub::Impl::do_login(const std::string& token, bool client) {
  HUB_ON_STRAND();
  if (inactive()) return;
  deactivate();
  token_ = token;
  client_ = client;
  clear_queue();
  host_ = tarvik::Settings::Get(tarvik::Settings::kServerHost);
  service_ = tarvik::Settings::Get(tarvik::Settings::kHubPort);
  resolver_ = std::make_shared<tcp::resolver>(strand_);
  login_start_ = Clock::now();
  auto resolver = resolver_;
  resolver->async_resolve(host_, service_, tcp::resolver::address_configured,
                          track([this, resolver](const boost::system::error_code& ec, tcp::resolver::results_type r) {
                            resolve_handler(resolver, ec, r);
                          }));
}

void Hub::Impl::resolve_handler(const std::shared_ptr<tcp::resolver>& resolver, const boost::system::error_code& ec,
                                const tcp::resolver::results_type& results) {
  if (inactive() || resolver != resolver_) return;
  if (ec) {
    TLOG.Error("%s: resolve of %s:%s failed: %s", "resolve_handler", host_.c_str(), service_.c_str(),
               ec.message().c_str());
    schedule_reconnect(false);
    return;
  }
  std::shared_ptr<ssl::context> ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_default_verify_paths();
    const std::string ca = tarvik::Settings::Get(tarvik::Settings::kTlsCaFile);
    if (!ca.empty()) {
      boost::system::error_code load;
      ctx->load_verify_file(ca, load);
      if (load) TLOG.Warning("%s: cannot load CA file '%s': %s", "resolve_handler", ca.c_str(), load.message().c_str());
    }
  } catch (const std::exception&) {
    TLOG.Error("%s: create ssl context failed", "resolve_handler");
    SharedIoContext::stop();
    return;
  }
  conn_ = std::make_shared<Connection>(strand_, ctx);
  conn_->ws.read_message_max(kMaxMessage);
  resolved_ = Clock::now();
  TLOG.Debug("hs: resolved in %lld ms", Ms(login_start_, resolved_));
  auto c = conn_;
  // The 10 s limit on connecting (and on each handshake step below).
  beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(10));
  beast::get_lowest_layer(c->ws).async_connect(
      results, track([this, c](const boost::system::error_code& e, const tcp::endpoint&) { connect_handler(c, e); }));
}

void Hub::Impl::connect_handler(const ConnectionPtr& c, const boost::system::error_code& ec) {
  if (inactive() || c != conn_) return;
  if (ec) {
    TLOG.Error("%s: connect to %s:%s failed: %s", "connect_handler", host_.c_str(), service_.c_str(),
               ec.message().c_str());
    schedule_reconnect(false);
    return;
  }
  TLOG.Debug("connection established with %s:%s", host_.c_str(), service_.c_str());
  auto& socket = beast::get_lowest_layer(c->ws).socket();
  const int fd = socket.native_handle();
  const int on = 1, idle = 10, count = 9, interval = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);

  auto& tls = c->ws.next_layer();
  SSL_set_tlsext_host_name(tls.native_handle(), host_.c_str());
  tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  tls.set_verify_callback(
      [this, check = ssl::host_name_verification(host_)](bool preverified, ssl::verify_context& ctx) mutable {
        return verifyCertificate(preverified, ctx, check);
      });
  connected_ = Clock::now();
  TLOG.Debug("hs: connected in %lld ms", Ms(resolved_, connected_));
  beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(10));
  tls.async_handshake(ssl::stream_base::client,
                      track([this, c](const boost::system::error_code& e) { ssl_handshake_handler(c, e); }));
}

bool Hub::Impl::verifyCertificate(bool preverified, ssl::verify_context& ctx, ssl::host_name_verification& host_check) {
  X509_STORE_CTX* store = ctx.native_handle();
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (!cert) return preverified;
  const int depth = X509_STORE_CTX_get_error_depth(store);
  X509_NAME* subject = X509_get_subject_name(cert);
  char buf[256];
  if (X509_NAME_get_text_by_NID(subject, NID_commonName, buf, sizeof buf) > 0)
    TLOG.Debug("%s: [%d]: commonName: '%.255s'", "verifyCertificate", depth, buf);
  if (X509_NAME_get_text_by_NID(subject, NID_description, buf, sizeof buf) > 0)
    TLOG.Debug("%s: [%d]: description: '%.255s'", "verifyCertificate", depth, buf);
  X509_NAME_oneline(subject, buf, sizeof buf);
  if (preverified) {
    TLOG.Debug("%s: [%d]: OK: '%.255s'", "verifyCertificate", depth, buf);
  } else {
    const int err = X509_STORE_CTX_get_error(store);
    TLOG.Debug("%s: [%d]: '%s': '%.255s'", "verifyCertificate", depth,
               err ? X509_verify_cert_error_string(err) : "!preverified", buf);
  }
  // The chain must verify and the server certificate must name the hub's host.
  const bool ok = host_check(preverified, ctx);
  if (preverified && !ok) TLOG.Debug("%s: [%d]: '%s': '%.255s'", "verifyCertificate", depth, "host name mismatch", buf);
  return ok;
}

void Hub::Impl::ssl_handshake_handler(const ConnectionPtr& c, const boost::system::error_code& ec) {
  if (inactive() || c != conn_) return;
  if (ec) {
    TLOG.Error("%s: ssl handshake failed: %s", "ssl_handshake_handler", ec.message().c_str());
    schedule_reconnect(true);
    return;
  }
  tls_done_ = Clock::now();
  TLOG.Debug("hs: ssl handshake in %lld ms", Ms(connected_, tls_done_));
  const std::string target = tarvik::Settings::Get(tarvik::Settings::kHubUrl);
  beast::get_lowest_layer(c->ws).expires_after(std::chrono::seconds(10));
  c->ws.async_handshake(host_, target,
                        track([this, c](const boost::system::error_code& e) { wss_handshake_handler(c, e); }));
}

void Hub::Impl::wss_handshake_handler(const ConnectionPtr& c, const boost::system::error_code& ec) {
  if (inactive() || c != conn_) return;
  if (ec) {
    TLOG.Error("%s: wss handshake failed: %s", "wss_handshake_handler", ec.message().c_str());
    schedule_reconnect(true);
    return;
  }
  // From here on the WebSocket's own rules apply; the TCP-level limit is lifted.
  beast::get_lowest_layer(c->ws).expires_never();
  const auto now = Clock::now();
  TLOG.Debug("hs: wss handshake in %lld ms (total %lld ms)", Ms(tls_done_, now), Ms(login_start_, now));
  misses_ = 0;  // a new connection starts with no missed pong
  auto& protocol = protocol_;
  const uint64_t id = ++connection_count_;
  if (const int old = hub_subscription_.exchange(-1); old != -1) protocol.unsubscribe_now(old);
  hub_subscription_ = protocol.subscribe_hub_events(
      [this, id](const std::string& code, const std::string& node_id) { on_hub_event(id, code, node_id); });
  tarvik::Settings::Set(tarvik::Settings::kLoginError, "");
  open_id_ = id;
  // The hub's answers to "hello" and "login" wait for no timer of their own, and pings start
  // only with the answer to "hello": a hub that stays silent meanwhile would hold the login.
  login_timer_.expires_after(std::chrono::milliseconds(login_timeout_ms_.load()));
  login_armed_ = true;
  const uint64_t seq = ++login_seq_;
  login_timer_.async_wait(track([this, seq](const boost::system::error_code& e) { login_expired(e, seq); }));
  schedule_read(c);
  protocol.hello(token_, client_);
}

void Hub::Impl::login_expired(const boost::system::error_code& ec, uint64_t seq) {
  if (inactive() || ec || seq != login_seq_) return;
  login_armed_ = false;
  TLOG.Warning("login: no result from the hub within %d ms; the connection counts as dead", login_timeout_ms_.load());
  schedule_reconnect(false);
}

// The protocol raised the result of "hello" or "login" on connection id (on the "hub" work
// loop): the login's time limit ends.
void Hub::Impl::on_hub_event(uint64_t id, const std::string& code, const std::string& node_id) {
  net::post(strand_, track([this, id] {
    if (id != open_id_.load() || !login_armed_) return;
    login_timer_.cancel();
    login_armed_ = false;
    ++login_seq_;
  }));
  if (!is_error(code) && !node_id.empty()) {
    activate();
  } else if (code == "hub/dup" || code == "hub/dejavu") {
    // another login of this node is being handled by the hub: keep the connection
  } else {
    close();
  }
}

void Hub::Impl::activate() {
  publisher_->activate();
}

void Hub::Impl::schedule_read(const ConnectionPtr& c) {
  c->ws.async_read(c->buffer, track([this, c](const boost::system::error_code& ec, size_t) {
    if (inactive() || c != conn_) return;
    if (ec) {
      TLOG.Warning("recv: %s", ec.message().c_str());
      schedule_reconnect(true);
      return;
    }
    std::string text = beast::buffers_to_string(c->buffer.data());
    c->buffer.consume(c->buffer.size());
    traffic(recv_log_, "recv", text);
    c->waiting += text.size();
    hub_loop_->Post([this, c, text = std::move(text)] {
      protocol_.process(text);
      processed(c, text.size());
    });
    read_more(c);
  }));
}

// Reads the next text unless the received ones still waiting hold more than kMaxWaiting;
// then the "hub" work loop resumes reading once it has handled enough of them. Whoever
// clears read_paused reads on, so a resume racing with the pause is never lost.
void Hub::Impl::read_more(const ConnectionPtr& c) {
  HUB_ON_STRAND();
  if (c->waiting.load() > kMaxWaiting) {
    c->read_paused = true;
    if (c->waiting.load() > kMaxWaiting || !c->read_paused.exchange(false)) return;
  }
  schedule_read(c);
}

// The "hub" work loop handled a received text of the connection.
void Hub::Impl::processed(const ConnectionPtr& c, size_t size) {
  if ((c->waiting -= size) <= kMaxWaiting && c->read_paused.exchange(false))
    net::post(strand_, track([this, c] {
      if (!inactive() && c == conn_) schedule_read(c);
    }));
}

bool Hub::Impl::send(const std::string& text) {
  if (inactive()) return false;
  const uint64_t id = open_id_.load();
  if (id == 0) return true;  // no connection open: the text is dropped
  net::post(strand_, track([this, id, text] {
    if (inactive() || id != open_id_.load()) return;
    if (queued_bytes_ + text.size() > kMaxQueued) {
      // No closing handshake: a hub that reads nothing would not take it either.
      TLOG.Warning("send: %zu bytes wait for the hub, which does not read them; the connection counts as dead",
                   queued_bytes_);
      schedule_reconnect(false);
      return;
    }
    queued_bytes_ += text.size();
    queue_.push_back(text);
    if (queue_.size() == 1) schedule_write();
  }));
  return true;
}

void Hub::Impl::schedule_write() {
  HUB_ON_STRAND();
  if (queue_.empty() || !conn_) return;
  auto c = conn_;
  // The completion owns the bytes in flight, so clearing the queue never frees them early.
  auto head = std::make_shared<const std::string>(queue_.front());
  traffic(sent_log_, "sent", *head);
  c->ws.text(true);
  c->ws.async_write(net::buffer(*head), track([this, c, head](const boost::system::error_code& ec, size_t) {
    if (inactive() || c != conn_) return;
    if (!queue_.empty()) {
      queued_bytes_ -= queue_.front().size();
      queue_.pop_front();
    }
    if (ec) {
      TLOG.Warning("send: %s", ec.message().c_str());
      schedule_reconnect(true);
      return;
    }
    if (!queue_.empty()) schedule_write();
  }));
}

bool Hub::Impl::schedule_ping(int seconds) {
  if (inactive()) return true;
  net::post(strand_, track([this, seconds] { do_schedule_ping(seconds); }));
  return true;
}

void Hub::Impl::do_schedule_ping(int seconds) {
  HUB_ON_STRAND();
  if (inactive() || !conn_) return;
  if (seconds <= 0) {
    TLOG.Debug("%s: ping disabled", "schedule_ping");
    if (ping_armed_) {
      ping_timer_.cancel();
      ping_armed_ = false;
    }
    ++ping_seq_;
    return;
  }
  conn_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) misses_ = 0;
  });
  ping_timer_.expires_after(std::chrono::seconds(seconds));
  ping_armed_ = true;
  const uint64_t seq = ++ping_seq_;
  ping_timer_.async_wait(
      track([this, seconds, seq](const boost::system::error_code& ec) { ping_expired(ec, seconds, seq); }));
  ping(conn_);
}

void Hub::Impl::ping(const ConnectionPtr& c) {
  // One ping at a time: while one is still being written, this round counts as a miss.
  if (c->ping_in_flight) return;
  TLOG.Debug("%s: send ping", "ping");
  c->ping_in_flight = true;
  c->ws.async_ping({}, track([c](const boost::system::error_code&) { c->ping_in_flight = false; }));
}

void Hub::Impl::ping_expired(const boost::system::error_code& ec, int seconds, uint64_t seq) {
  if (inactive()) return;
  if (ec) {
    TLOG.Warning("ping timer error: %s", ec.message().c_str());
    return;
  }
  if (seq != ping_seq_) return;
  ping_armed_ = false;
  const int before = misses_++;
  if (before < 3) {
    do_schedule_ping(seconds);
  } else {
    deactivate();
    schedule_reconnect(true);
  }
}

void Hub::Impl::schedule_reconnect(bool ssl_shutdown) {
  HUB_ON_STRAND();
  if (inactive()) return;
  deactivate();
  reconnect_timer_.expires_after(std::chrono::seconds(3));
  reconnect_armed_ = true;
  const uint64_t seq = ++reconnect_seq_;
  reconnect_timer_.async_wait(track(
      [this, ssl_shutdown, seq](const boost::system::error_code& ec) { reconnect(ec, ssl_shutdown, seq); }));
}

void Hub::Impl::reconnect(const boost::system::error_code& ec, bool ssl_shutdown, uint64_t seq) {
  if (inactive()) return;
  if (ec == net::error::operation_aborted) {
    TLOG.Debug("%s: %s", "reconnect", ec.message().c_str());
    return;
  }
  if (seq != reconnect_seq_) return;
  reconnect_armed_ = false;
  if (ec) {
    TLOG.Warning("%s: %s", "reconnect", ec.message().c_str());
    if (ssl_shutdown) do_schedule_ssl_shutdown([] { SharedIoContext::stop(); });
    else SharedIoContext::stop();
    return;
  }
  auto action = [this] {
    TLOG.Info("reconnecting");
    net::post(strand_, track([this] { do_login(token_, client_); }));
  };
  if (ssl_shutdown) do_schedule_ssl_shutdown(action);
  else action();
}

void Hub::Impl::do_schedule_ssl_shutdown(shutdown_f action) {
  HUB_ON_STRAND();
  assert(action);
  if (conn_ && conn_->ws.is_open()) {
    auto c = conn_;
    c->ws.async_close(websocket::close_code::normal, track([this, c, action](const boost::system::error_code& ec) {
      if (ec) TLOG.Warning("%s: %s", "operator()", ec.message().c_str());
      else TLOG.Debug("%s: SSL shutdown", "operator()");
      if (c == conn_) deactivate();
      action();
    }));
  } else {
    action();
  }
}

void Hub::Impl::cancel_timers() {
  if (reconnect_armed_) {
    reconnect_timer_.cancel();
    reconnect_armed_ = false;
  }
  if (ping_armed_) {
    ping_timer_.cancel();
    ping_armed_ = false;
  }
  if (login_armed_) {
    login_timer_.cancel();
    login_armed_ = false;
  }
  ++reconnect_seq_;
  ++ping_seq_;
  ++login_seq_;
}

void Hub::Impl::deactivate() {
  HUB_ON_STRAND();
  TLOG.Debug("%s", "deactivate");
  connections_.close_all();
  // Without waiting: the handler may be running on the "hub" loop, in a close that waits
  // for this strand.
  if (const int id = hub_subscription_.exchange(-1); id != -1) protocol_.unsubscribe_now(id);
  publisher_->deactivate();
  cancel_timers();
  // Received texts of this connection are dropped; the loss of the hub is announced after
  // them, in order, without holding this thread until the "hub" work loop gets to it.
  hub_loop_->Clear();
  if (!closing_.load()) hub_loop_->Post([this] { protocol_.on_offline(); });
  // Replies to requests of this connection can no longer come.
  protocol_.drop_pending();
  if (resolver_) resolver_->cancel();
  open_id_ = 0;
  if (auto c = std::exchange(conn_, nullptr)) {
    // Closing the TCP layer ends any read, write or ping still pending on the stream; their
    // completions find the connection replaced and do nothing.
    boost::system::error_code ec;
    auto& socket = beast::get_lowest_layer(c->ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(c->ws).close();
    if (ec && ec != net::error::not_connected) TLOG.Warning("shutdown: %s", ec.message().c_str());
    else TLOG.Debug("connection shutdown");
  }
  clear_queue();
  tarvik::Settings::Set(tarvik::Settings::kNodeId, "");
}

void Hub::Impl::clear_queue() {
  HUB_ON_STRAND();
  queue_.clear();
  queued_bytes_ = 0;
}

bool Hub::Impl::connect(const std::string& request_id, const std::string& user_id, const std::string& node_id) {
  hub_loop_->Post([this, request_id, user_id, node_id] { protocol_.connect(request_id, user_id, node_id); });
  return true;
}

bool Hub::Impl::disconnect_all() { return protocol_.cancel_all(); }

void Hub::Impl::close() {
  TLOG.Debug("%s", "close");
  protocol_.cancel_all();
  closing_ = true;
  auto done = std::make_shared<std::promise<void>>();
  auto step = [this, done] {
    cancel_timers();
    if (conn_ && conn_->ws.is_open()) {
      do_schedule_ssl_shutdown([done] { done->set_value(); });
    } else {
      deactivate();
      done->set_value();
    }
  };
  if (ioc_.stopped() || !io_running_.load()) {
    step();  // no io thread runs: nothing else touches the connection
  } else {
    net::post(strand_, track(step));
    if (done->get_future().wait_for(std::chrono::milliseconds(5000)) != std::future_status::ready)
      net::post(strand_, track([this] { deactivate(); }));
  }
  if (!ioc_.stopped()) wait_for_handlers_completion("close", ioc_, active_);
}

void Hub::Impl::join() {
  if (joined_.exchange(true)) return;
  serving_ = false;
  TLOG.Debug("%s", "join");
  traffic_on_ = false;
  if (!started_) {
    hub_loop_->Terminate(true);
    return;
  }
  if (!ioc_.stopped()) {
    close();
    work_.reset();
    ioc_.stop();
  }
  hub_loop_->Terminate(true);
  for (auto& t : threads_) try_catch([&] { if (t.joinable()) t.join(); }, "thread::join");
  threads_.clear();
  io_running_ = false;
  conn_.reset();
  services_.InfoShutdown();
  tarvik::SSL::Cleanup();
  tarvik::Settings::Set(tarvik::Settings::kLoginError, "");
}

// ---- facade ----


Hub::Hub(Services& services, Protocol& protocol, Connections& connections, Nodes& nodes)
    : impl_(std::make_unique<Impl>(services, protocol, connections, nodes)) {}
Hub::~Hub() = default;
void Hub::start() { impl_->start(); }
bool Hub::login(const std::string& token, bool client) { return impl_->login(token, client); }
bool Hub::connect(const std::string& r, const std::string& u, const std::string& n) { return impl_->connect(r, u, n); }
bool Hub::disconnect_all() { return impl_->disconnect_all(); }
void Hub::close() { impl_->close(); }
void Hub::join() { impl_->join(); }
bool Hub::send(const std::string& text) { return impl_->send(text); }
bool Hub::schedule_ping(int seconds) { return impl_->schedule_ping(seconds); }
void Hub::set_login_timeout_ms(int ms) { impl_->set_login_timeout_ms(ms); }
bool Hub::on_hub_threads() { return impl_->on_hub_threads(); }
bool Hub::idle() { return impl_->idle(); }
bool Hub::serving() { return impl_->serving(); }

}  // namespace kelmark::vn2::hubmodule
