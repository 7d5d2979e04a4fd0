#include "deps/quic/quic.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <linux/udp.h>
#include <netdb.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kCidLength = 18;
constexpr uint64_t kStreamWindow = 2u << 20;
constexpr uint64_t kMaxStreamWindow = 6u << 20;
constexpr uint64_t kConnWindow = 6u << 20;
constexpr uint64_t kMaxConnWindow = 16u << 20;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kMaxPacket = 1452;
constexpr size_t kBatchPackets = 64;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Random(void* dest, size_t length) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) std::abort();  // no safe fallback
}

enum class Kind { kRegistration, kConfiguration, kListener, kConnection, kStream };

struct Engine;
struct Conn;
struct Stream;
struct Listener;

}  // namespace

struct QUIC_HANDLE {
  explicit QUIC_HANDLE(Kind k) : kind(k) {}
  virtual ~QUIC_HANDLE() = default;
  const Kind kind;
  void* handler = nullptr;
  void* context = nullptr;
  bool closed = false;  // closed by the application: no handler runs any more
  std::atomic<int> posted{0};  // jobs posted for this handle and not yet run: keep the memory
};

namespace {

struct Config : QUIC_HANDLE {
  Config() : QUIC_HANDLE(Kind::kConfiguration) {}
  ~Config() override {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
  std::string alpn;
  QUIC_SETTINGS settings{};
  gnutls_certificate_credentials_t cred = nullptr;
  bool client = false;
  bool loaded = false;
};

// The application holds a configuration by a handle; connections keep the data alive.
struct ConfigHandle : QUIC_HANDLE {
  ConfigHandle() : QUIC_HANDLE(Kind::kConfiguration) {}
  std::shared_ptr<Config> config;
};

struct Udp {
  ~Udp() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  bool client = false;
  sockaddr_storage bound{};
  socklen_t boundLength = 0;
  Listener* listener = nullptr;               // accepting listener, if any
  std::unordered_map<std::string, Conn*> routes;  // destination connection id -> connection
  Conn* only = nullptr;                       // client socket: its connection
  size_t handshaking = 0;
};

struct SendRequest {
  std::vector<uint8_t> data;
  void* context;
  bool fin;
};

struct Chunk {
  uint64_t offset;
  std::vector<uint8_t> data;
};

struct Stream : QUIC_HANDLE {
  Stream() : QUIC_HANDLE(Kind::kStream) {}
  Conn* conn = nullptr;
  int64_t id = -1;
  bool unidirectional = false;
  bool ended = false;  // ngtcp2 closed it (or it never opened)
  bool shutdownReported = false;
  std::deque<SendRequest> pending;
  std::deque<Chunk> buffer;
  uint64_t ackedOffset = 0, writeOffset = 0, endOffset = 0;
  bool finQueued = false, finWritten = false, sendAborted = false;
  // Received bytes (and the FIN) a handler did not take (QUIC_STATUS_NOT_SUPPORTED), kept
  // for the next handler; their credit is held back meanwhile.
  std::deque<std::pair<uint64_t, std::vector<uint8_t>>> held;
  bool heldFin = false;
};

struct Listener : QUIC_HANDLE {
  Listener() : QUIC_HANDLE(Kind::kListener) {}
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Udp> udp;
  std::string alpn;
};

struct Conn : QUIC_HANDLE {
  Conn() : QUIC_HANDLE(Kind::kConnection) {
    ref.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<Conn*>(r->user_data)->qc; };
    ref.user_data = this;
  }
  ~Conn() override {
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
  }
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Udp> udp;
  std::shared_ptr<Config> config;
  bool server = false;
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  QUIC_ADDR localBind{};
  bool hasLocalBind = false;
  bool datagrams = false;
  sockaddr_storage local{}, remote{};
  socklen_t localLength = 0, remoteLength = 0;
  std::map<int64_t, Stream*> streams;
  std::vector<std::string> cids;
  enum State { kNew, kHandshaking, kConnected, kShutdown } state = kNew;
  bool countedHandshaking = false;
  bool appClosing = false;
  uint64_t ackProgressNs = 0;
  std::vector<uint8_t> peerCertificate;
  std::deque<std::function<void()>> deferred;  // events raised inside ngtcp2 calls
};

struct Registration : QUIC_HANDLE {
  Registration() : QUIC_HANDLE(Kind::kRegistration) {}
  std::shared_ptr<Engine> engine;
};

// The event thread of one registration.
struct Engine : std::enable_shared_from_this<Engine> {
  ~Engine() {
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  bool Start() {
    ep = epoll_create1(EPOLL_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep < 0 || wake < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) return false;
    Random(resetSecret, sizeof resetSecret);
    std::promise<void> started;
    auto f = started.get_future();
    std::thread([self = shared_from_this(), &started] {
      self->thread = std::this_thread::get_id();
      started.set_value();
      self->Loop();
    }).detach();
    f.wait();
    return true;
  }

  bool OnThread() const { return std::this_thread::get_id() == thread; }

  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      jobs.push_back(std::move(job));
    }
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  // Runs job on the event thread and waits for it (at once when called there).
  void Run(const std::function<void()>& job) {
    if (OnThread()) {
      job();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      jobs.push_back([&job, done] {
        job();
        done->set_value();
      });
    }
    const uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
    f.wait();
  }

  void Loop();
  void RunJobs();
  void ReadUdp(const std::shared_ptr<Udp>& udp);
  void Cleanup();
  int TimeoutMs();

  int ep = -1;
  int wake = -1;
  std::thread::id thread;
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool stopped = false;
  // Event thread only:
  bool registrationClosed = false;
  size_t objects = 0;  // open listeners and connections
  std::set<Conn*> conns;
  std::set<Conn*> dirty;  // connections with something to send
  std::map<int, std::shared_ptr<Udp>> udps;
  std::vector<QUIC_HANDLE*> graveyard;
  uint8_t resetSecret[32];
};

// Posts a job about handle h from another thread; h stays allocated until the job ran.
void PostFor(Engine& e, QUIC_HANDLE* h, std::function<void()> job) {
  ++h->posted;
  e.Post([h, job = std::move(job)] {
    job();
    --h->posted;
  });
}

// ---- events ------------------------------------------------------------------------------

// Handlers run on the event thread only; the sanitizer build (VN_THREAD_CHECKS) checks it.
#if defined(VN_THREAD_CHECKS)
#define QUIC_CHECK_EVENT_THREAD(engine)                                       \
  do {                                                                        \
    if (!(engine).OnThread()) {                                               \
      std::fprintf(stderr, "quic: a handler called off the event thread\n"); \
      std::abort();                                                           \
    }                                                                         \
  } while (0)
#else
#define QUIC_CHECK_EVENT_THREAD(engine) \
  do {                                  \
  } while (0)
#endif

QUIC_STATUS FireConn(Conn* c, QUIC_CONNECTION_EVENT& ev) {
  QUIC_CHECK_EVENT_THREAD(*c->engine);
  if (c->closed || !c->handler) return QUIC_STATUS_NOT_SUPPORTED;
  return reinterpret_cast<QUIC_CONNECTION_CALLBACK_HANDLER>(c->handler)(c, c->context, &ev);
}

QUIC_STATUS FireStream(Stream* s, QUIC_STREAM_EVENT& ev) {
  QUIC_CHECK_EVENT_THREAD(*s->conn->engine);
  if (s->closed || !s->handler) return QUIC_STATUS_NOT_SUPPORTED;
  return reinterpret_cast<QUIC_STREAM_CALLBACK_HANDLER>(s->handler)(s, s->context, &ev);
}

void Flush(Conn* c) {
  while (!c->deferred.empty()) {
    auto f = std::move(c->deferred.front());
    c->deferred.pop_front();
    f();
  }
}

// ---- sending -----------------------------------------------------------------------------

std::atomic<bool> gsoUnavailable{false};

// Sends length bytes to the path's peer: one datagram, or with segment > 0 datagrams of
// segment bytes each (the last may be shorter) in one call where the kernel segments them
// (UDP GSO), else one by one.
void SendDatagrams(Conn* c, const ngtcp2_path& path, const uint8_t* data, size_t length, size_t segment) {
  Udp& u = *c->udp;
  if (segment >= length) segment = 0;
  if (segment && gsoUnavailable.load()) {
    for (size_t off = 0; off < length; off += segment)
      SendDatagrams(c, path, data + off, std::min(segment, length - off), 0);
    return;
  }
  msghdr msg{};
  iovec iov{const_cast<uint8_t*>(data), length};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (!u.client) {
    msg.msg_name = path.remote.addr;
    msg.msg_namelen = path.remote.addrlen;
  }
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  size_t used = 0;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  // Answer from the address the peer sent to (a host may have several).
  if (!u.client && path.local.addr && path.local.addr->sa_family == AF_INET6 && u.bound.ss_family == AF_INET6) {
    cm->cmsg_level = IPPROTO_IPV6;
    cm->cmsg_type = IPV6_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    info.ipi6_addr = reinterpret_cast<const sockaddr_in6*>(path.local.addr)->sin6_addr;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    used += CMSG_SPACE(sizeof(in6_pktinfo));
    cm = CMSG_NXTHDR(&msg, cm);
  }
  if (segment) {
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
    used += CMSG_SPACE(sizeof(uint16_t));
  }
  msg.msg_controllen = used;
  if (used == 0) msg.msg_control = nullptr;
  ssize_t r;
  while ((r = ::sendmsg(u.fd, &msg, MSG_DONTWAIT)) < 0 && errno == EINTR) {
  }
  if (r < 0 && segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    gsoUnavailable.store(true);
    SendDatagrams(c, path, data, length, segment);
  }
}

void SendDatagram(Conn* c, const ngtcp2_path& path, const uint8_t* data, size_t length) {
  SendDatagrams(c, path, data, length, 0);
}

uint64_t Unacked(Conn* c) {
  uint64_t n = 0;
  for (auto& [id, s] : c->streams) n += s->writeOffset - s->ackedOffset;
  return n;
}

void Shutdown(Conn* c, bool byPeer, bool byApp, QUIC_STATUS status, uint64_t error, const ngtcp2_connection_close_error* send);

// Moves waiting sends into the bounded buffer and reports each as complete.
void MovePending(Stream* s) {
  while (!s->pending.empty()) {
    SendRequest& r = s->pending.front();
    const uint64_t inBuffer = s->endOffset - s->ackedOffset;
    if (inBuffer > 0 && inBuffer + r.data.size() > quic::kSendBufferBytes) break;
    if (!r.data.empty()) {
      s->buffer.push_back(Chunk{s->endOffset, std::move(r.data)});
      s->endOffset += s->buffer.back().data.size();
    }
    if (r.fin) s->finQueued = true;
    void* context = r.context;
    const bool report = !r.fin || context;
    s->pending.pop_front();
    if (report) {
      s->conn->deferred.push_back([s, context] {
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        ev.SEND_COMPLETE.ClientContext = context;
        FireStream(s, ev);
      });
    }
  }
}

void CancelSends(Stream* s) {
  while (!s->pending.empty()) {
    void* context = s->pending.front().context;
    s->pending.pop_front();
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
    ev.SEND_COMPLETE.Canceled = 1;
    ev.SEND_COMPLETE.ClientContext = context;
    FireStream(s, ev);
  }
  s->buffer.clear();
}

bool HasData(Stream* s) {
  return !s->ended && !s->sendAborted && s->id >= 0 &&
         (s->writeOffset < s->endOffset || (s->finQueued && !s->finWritten));
}

void Write(Conn* c) {
  if (!c->qc || c->state == Conn::kShutdown || c->state == Conn::kNew) return;
  const uint64_t ts = NowNs();
  if (Unacked(c) == 0) c->ackProgressNs = ts;
  // Packets of equal size go out together (UDP GSO): batch holds them back to back.
  static thread_local uint8_t batch[kBatchPackets * kMaxPacket];
  size_t used = 0, segment = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto flush = [&](size_t upTo) {
    if (upTo > 0) SendDatagrams(c, ps.path, batch, upTo, segment);
    used = 0;
    segment = 0;
  };
  std::set<int64_t> blocked;
  const size_t max = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c->qc), kMaxPacket);
  const size_t quantum = ngtcp2_conn_get_send_quantum(c->qc);
  size_t sent = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    Stream* s = nullptr;
    for (auto& [id, st] : c->streams)
      if (HasData(st) && !blocked.count(id)) {
        s = st;
        break;
      }
    ngtcp2_vec iov[16];
    int iovcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      uint64_t off = s->writeOffset;
      for (auto& ch : s->buffer) {
        if (iovcnt == 16) break;
        const uint64_t end = ch.offset + ch.data.size();
        if (end <= off) continue;
        const size_t skip = static_cast<size_t>(off - ch.offset);
        iov[iovcnt++] = ngtcp2_vec{ch.data.data() + skip, ch.data.size() - skip};
        off = end;
      }
      if (s->finQueued && off == s->endOffset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info pi{};
    uint8_t* packet = batch + used;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->qc, &ps.path, &pi, packet, max, &written,
                                                     flags, s ? s->id : -1, iov, iovcnt, ts);
    if (s && written >= 0) {
      s->writeOffset += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->writeOffset == s->endOffset) s->finWritten = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        blocked.insert(s->id);
        continue;
      }
      flush(used);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      Shutdown(c, false, false, QUIC_STATUS_INTERNAL_ERROR, ccerr.error_code, &ccerr);
      return;
    }
    if (n == 0) {
      if (s) {  // the stream may not send now (flow control, pacing); the others may
        blocked.insert(s->id);
        continue;
      }
      break;
    }
    const auto size = static_cast<size_t>(n);
    sent += size;
    if (segment == 0) {
      segment = size;
      used = size;
    } else if (size <= segment) {
      used += size;
    } else {  // larger than the batch's packets: send those, start anew with it
      const size_t before = used;
      flush(before);
      std::memmove(batch, batch + before, size);
      segment = used = size;
    }
    if (size < segment || used + kMaxPacket > sizeof batch || sent >= quantum) flush(used);
    if (sent >= quantum) break;
  }
  flush(used);
  ngtcp2_conn_update_pkt_tx_time(c->qc, ts);
}

// ---- shutdown ----------------------------------------------------------------------------

void Unroute(Conn* c) {
  if (!c->udp) return;
  for (auto& id : c->cids) {
    auto it = c->udp->routes.find(id);
    if (it != c->udp->routes.end() && it->second == c) c->udp->routes.erase(it);
  }
  c->cids.clear();
  if (c->countedHandshaking) {
    c->countedHandshaking = false;
    --c->udp->handshaking;
  }
}

// Ends the connection: optionally sends CONNECTION_CLOSE, reports the shutdown to the
// streams and the connection. byApp: the application asked (no "initiated" event).
void Shutdown(Conn* c, bool byPeer, bool byApp, QUIC_STATUS status, uint64_t error,
              const ngtcp2_connection_close_error* send) {
  if (c->state == Conn::kShutdown) return;
  Flush(c);
  const bool handshakeDone = c->state == Conn::kConnected;
  c->state = Conn::kShutdown;
  if (send && c->qc && !ngtcp2_conn_is_in_closing_period(c->qc) && !ngtcp2_conn_is_in_draining_period(c->qc)) {
    uint8_t packet[kMaxPacket];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c->qc, &ps.path, &pi, packet, sizeof packet, send, NowNs());
    if (n > 0) SendDatagram(c, ps.path, packet, static_cast<size_t>(n));
  }
  Unroute(c);
  c->engine->dirty.erase(c);
  if (!byApp) {
    QUIC_CONNECTION_EVENT ev{};
    if (byPeer) {
      ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER;
      ev.SHUTDOWN_INITIATED_BY_PEER.ErrorCode = error;
    } else {
      ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT;
      ev.SHUTDOWN_INITIATED_BY_TRANSPORT.Status = status;
      ev.SHUTDOWN_INITIATED_BY_TRANSPORT.ErrorCode = error;
    }
    FireConn(c, ev);
  }
  std::vector<Stream*> streams;
  for (auto& [id, s] : c->streams) streams.push_back(s);
  for (Stream* s : streams) {
    CancelSends(s);
    if (s->shutdownReported) continue;
    s->shutdownReported = true;
    s->ended = true;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdown = 1;
    ev.SHUTDOWN_COMPLETE.AppCloseInProgress = c->appClosing;
    FireStream(s, ev);
  }
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
  ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDone;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = c->appClosing;
  FireConn(c, ev);
}

void ShutdownFromLibError(Conn* c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->qc, &ccerr);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
      Shutdown(c, true, false, 0, ccerr.error_code, nullptr);
    else
      Shutdown(c, false, false, ccerr.error_code ? QUIC_STATUS_PROTOCOL_ERROR : QUIC_STATUS_ABORTED,
               ccerr.error_code, nullptr);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) return Shutdown(c, false, false, QUIC_STATUS_CONNECTION_IDLE, 0, nullptr);
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    return Shutdown(c, false, false, QUIC_STATUS_CONNECTION_TIMEOUT, 0, nullptr);
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_CLOSING)
    return Shutdown(c, false, false, QUIC_STATUS_ABORTED, 0, nullptr);
  ngtcp2_connection_close_error ccerr;
  QUIC_STATUS status = QUIC_STATUS_PROTOCOL_ERROR;
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->qc), nullptr, 0);
    status = QUIC_STATUS_TLS_ERROR;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  Shutdown(c, false, false, status, ccerr.error_code, &ccerr);
}

void Bury(Engine& e, QUIC_HANDLE* h) { e.graveyard.push_back(h); }

void CloseStream(Stream* s) {
  if (s->closed) return;
  s->closed = true;
  Conn* c = s->conn;
  if (c && c->qc && !s->ended && s->id >= 0 && c->state != Conn::kShutdown) {
    ngtcp2_conn_shutdown_stream(c->qc, s->id, 0);
    c->engine->dirty.insert(c);
  }
  if (c) {
    if (s->id >= 0) {
      if (c->qc && !s->ended) ngtcp2_conn_set_stream_user_data(c->qc, s->id, nullptr);
      c->streams.erase(s->id);
    }
    Bury(*c->engine, s);
  } else {
    delete s;
  }
}

void CloseConn(Conn* c) {
  if (c->closed) return;
  c->closed = true;  // no handler of the connection or its streams runs from here on
  for (auto& [id, s] : c->streams) s->closed = true;
  if (c->state != Conn::kShutdown && c->state != Conn::kNew) {
    c->appClosing = true;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    Shutdown(c, false, true, 0, 0, &ccerr);
  }
  Unroute(c);
  Engine& e = *c->engine;
  for (auto& [id, s] : c->streams) Bury(e, s);
  c->streams.clear();
  c->deferred.clear();
  e.conns.erase(c);
  e.dirty.erase(c);
  Bury(e, c);
  --e.objects;
}

// ---- ngtcp2 callbacks --------------------------------------------------------------------

Conn* Of(void* user) { return static_cast<Conn*>(user); }

void RandCb(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { Random(dest, length); }

int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
  Conn* c = Of(user);
  Random(cid->data, length);
  cid->datalen = length;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->engine->resetSecret, sizeof c->engine->resetSecret,
                                                  cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (c->server) {
    std::string key(reinterpret_cast<char*>(cid->data), length);
    c->udp->routes[key] = c;
    c->cids.push_back(key);
  }
  return 0;
}

int RemoveCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn* c = Of(user);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->udp->routes.find(key);
  if (it != c->udp->routes.end() && it->second == c) c->udp->routes.erase(it);
  return 0;
}

int HandshakeCompletedCb(ngtcp2_conn*, void* user) {
  Conn* c = Of(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0 ||
      std::string(reinterpret_cast<char*>(alpn.data), alpn.size) != c->config->alpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;  // a server that ignored our protocol
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &count);
  if (certs && count > 0) c->peerCertificate.assign(certs[0].data, certs[0].data + certs[0].size);
  c->state = Conn::kConnected;
  if (c->countedHandshaking) {
    c->countedHandshaking = false;
    --c->udp->handshaking;
  }
  c->deferred.push_back([c] {
    QUIC_CONNECTION_EVENT ev{};
    ev.Type = QUIC_CONNECTION_EVENT_CONNECTED;
    FireConn(c, ev);
  });
  return 0;
}

int StreamOpenCb(ngtcp2_conn* qc, int64_t id, void* user) {
  Conn* c = Of(user);
  auto* s = new Stream();
  s->conn = c;
  s->id = id;
  s->unidirectional = (id & 0x2) != 0;
  c->streams[id] = s;
  ngtcp2_conn_set_stream_user_data(qc, id, s);
  c->deferred.push_back([c, s] {
    QUIC_CONNECTION_EVENT ev{};
    ev.Type = QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED;
    ev.PEER_STREAM_STARTED.Stream = s;
    ev.PEER_STREAM_STARTED.Flags = s->unidirectional ? QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL : 0;
    FireConn(c, ev);
    if (!s->handler && !s->closed) CloseStream(s);  // nobody took it: abort it
  });
  return 0;
}

// Hands kept and new received bytes, then the FIN, to the stream's handler in order; what
// it does not take stays for the next one.
void DeliverHeld(Conn* c, Stream* s) {
  while (!s->held.empty() && !s->closed) {
    auto& [offset, bytes] = s->held.front();
    QUIC_BUFFER b{static_cast<uint32_t>(bytes.size()), bytes.data()};
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_RECEIVE;
    ev.RECEIVE.AbsoluteOffset = offset;
    ev.RECEIVE.TotalBufferLength = bytes.size();
    ev.RECEIVE.Buffers = &b;
    ev.RECEIVE.BufferCount = 1;
    const QUIC_STATUS st = FireStream(s, ev);
    if (st == QUIC_STATUS_NOT_SUPPORTED && !s->closed) return;
    const size_t n = bytes.size();
    s->held.pop_front();
    if (st != QUIC_STATUS_PENDING && c->qc && c->state != Conn::kShutdown) {
      if (!s->closed && !s->ended) ngtcp2_conn_extend_max_stream_offset(c->qc, s->id, n);
      ngtcp2_conn_extend_max_offset(c->qc, n);
      c->engine->dirty.insert(c);
    }
  }
  if (s->closed) {  // nobody reads them any more: give the connection's credit back
    for (auto& [offset, bytes] : s->held)
      if (c->qc && c->state != Conn::kShutdown) ngtcp2_conn_extend_max_offset(c->qc, bytes.size());
    s->held.clear();
    return;
  }
  if (s->heldFin && s->held.empty()) {
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN;
    if (FireStream(s, ev) != QUIC_STATUS_NOT_SUPPORTED || s->closed) s->heldFin = false;
  }
}

int RecvStreamDataCb(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                     size_t length, void* user, void* streamUser) {
  Conn* c = Of(user);
  auto* s = static_cast<Stream*>(streamUser);
  if (!s) {  // a stream the application closed: give back the connection's credit
    ngtcp2_conn_extend_max_offset(qc, length);
    return 0;
  }
  std::vector<uint8_t> copy(data, data + length);
  const bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  c->deferred.push_back([c, s, offset, copy = std::move(copy), fin]() mutable {
    if (!copy.empty()) s->held.emplace_back(offset, std::move(copy));
    if (fin) s->heldFin = true;
    DeliverHeld(c, s);
  });
  return 0;
}

int AckedCb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void* user, void* streamUser) {
  Conn* c = Of(user);
  auto* s = static_cast<Stream*>(streamUser);
  if (!s) return 0;
  s->ackedOffset = std::max(s->ackedOffset, offset + length);
  while (!s->buffer.empty() && s->buffer.front().offset + s->buffer.front().data.size() <= s->ackedOffset)
    s->buffer.pop_front();
  c->ackProgressNs = NowNs();
  MovePending(s);
  return 0;
}

int StreamCloseCb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t appError, void* user, void* streamUser) {
  Conn* c = Of(user);
  auto* s = static_cast<Stream*>(streamUser);
  if (!s) return 0;
  s->ended = true;
  s->buffer.clear();  // a reset stream gets no more acknowledgements
  s->ackedOffset = s->writeOffset = s->endOffset;
  c->deferred.push_back([s] {
    CancelSends(s);
    if (s->shutdownReported) return;
    s->shutdownReported = true;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    FireStream(s, ev);
  });
  return 0;
}

int StreamResetCb(ngtcp2_conn*, int64_t, uint64_t, uint64_t appError, void* user, void* streamUser) {
  auto* s = static_cast<Stream*>(streamUser);
  if (!s) return 0;
  Of(user)->deferred.push_back([s, appError] {
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_PEER_SEND_ABORTED;
    ev.PEER_SEND_ABORTED.ErrorCode = appError;
    FireStream(s, ev);
  });
  return 0;
}

int StopSendingCb(ngtcp2_conn*, int64_t, uint64_t appError, void* user, void* streamUser) {
  auto* s = static_cast<Stream*>(streamUser);
  if (!s) return 0;
  s->sendAborted = true;
  Of(user)->deferred.push_back([s, appError] {
    CancelSends(s);
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_PEER_RECEIVE_ABORTED;
    ev.PEER_RECEIVE_ABORTED.ErrorCode = appError;
    FireStream(s, ev);
  });
  return 0;
}

int RecvDatagramCb(ngtcp2_conn*, uint32_t flags, const uint8_t* data, size_t length, void* user) {
  Conn* c = Of(user);
  std::vector<uint8_t> copy(data, data + length);
  c->deferred.push_back([c, copy = std::move(copy), flags]() mutable {
    QUIC_BUFFER b{static_cast<uint32_t>(copy.size()), copy.data()};
    QUIC_CONNECTION_EVENT ev{};
    ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
    ev.DATAGRAM_RECEIVED.Buffer = &b;
    FireConn(c, ev);
  });
  return 0;
}

ngtcp2_callbacks Callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = RandCb;
  cb.get_new_connection_id = NewCidCb;
  cb.remove_connection_id = RemoveCidCb;
  cb.handshake_completed = HandshakeCompletedCb;
  cb.stream_open = StreamOpenCb;
  cb.recv_stream_data = RecvStreamDataCb;
  cb.acked_stream_data_offset = AckedCb;
  cb.stream_close = StreamCloseCb;
  cb.stream_reset = StreamResetCb;
  cb.stream_stop_sending = StopSendingCb;
  cb.recv_datagram = RecvDatagramCb;
  return cb;
}

void Parameters(Conn* c, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const QUIC_SETTINGS& qs = c->config->settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // A client's attempt is bounded by its caller; a server drops handshakes that stall.
  settings.handshake_timeout = c->server ? 10000 * NGTCP2_MILLISECONDS : UINT64_MAX;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi =
      (qs.IsSetFlags & QUIC_SETTING_PEER_BIDI_STREAM_COUNT) ? qs.PeerBidiStreamCount : 0;
  params.initial_max_streams_uni =
      (qs.IsSetFlags & QUIC_SETTING_PEER_UNIDI_STREAM_COUNT) ? qs.PeerUnidiStreamCount : 0;
  params.max_idle_timeout =
      (qs.IsSetFlags & QUIC_SETTING_IDLE_TIMEOUT) ? qs.IdleTimeoutMs * NGTCP2_MILLISECONDS : 0;
  params.max_datagram_frame_size = c->datagrams ? 65535 : 0;
}

int AlpnHook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  Conn* c = static_cast<Conn*>(ref->user_data);
  gnutls_datum_t alpn{};
  // "Mandatory" alone still accepts a client that offered no protocol at all.
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0 ||
      std::string(reinterpret_cast<char*>(alpn.data), alpn.size) != c->config->alpn)
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

bool SetupTls(Conn* c) {
  const unsigned flags = c->server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                   : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&c->tls, flags) != 0) return false;
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return false;
  if ((c->server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0)
    return false;
  gnutls_session_set_ptr(c->tls, &c->ref);
  if (gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->config->cred) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(c->config->alpn.data()),
                      static_cast<unsigned>(c->config->alpn.size())};
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, c->server ? GNUTLS_ALPN_MANDATORY : 0) != 0) return false;
  if (c->server)
    gnutls_handshake_set_hook_function(c->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, AlpnHook);
  ngtcp2_conn_set_tls_native_handle(c->qc, c->tls);
  return true;
}

// ---- receiving ---------------------------------------------------------------------------

void Feed(Engine& e, Conn* c, const ngtcp2_path& path, const uint8_t* data, size_t length) {
  if (c->closed || !c->qc || c->state == Conn::kShutdown) return;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(c->qc, &path, &pi, data, length, NowNs());
  if (rv != 0) {
    c->deferred.clear();
    ShutdownFromLibError(c, rv);
    return;
  }
  Flush(c);
  if (!c->closed) e.dirty.insert(c);
}

void Accept(Engine& e, const std::shared_ptr<Udp>& udp, const ngtcp2_path& path, const uint8_t* data,
            size_t length) {
  Listener* l = udp->listener;
  if (!l || l->closed || e.registrationClosed) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, length) != 0) return;
  if (udp->handshaking >= quic::kMaxHandshaking) return;  // too many half-open connections
  auto* c = new Conn();
  c->engine = e.shared_from_this();
  c->udp = udp;
  c->server = true;
  std::memcpy(&c->local, path.local.addr, path.local.addrlen);
  c->localLength = path.local.addrlen;
  std::memcpy(&c->remote, path.remote.addr, path.remote.addrlen);
  c->remoteLength = path.remote.addrlen;
  ++e.objects;
  e.conns.insert(c);
  QUIC_ADDR localAddr{}, remoteAddr{};
  std::memcpy(&localAddr, &c->local, std::min<size_t>(sizeof localAddr, c->localLength));
  std::memcpy(&remoteAddr, &c->remote, std::min<size_t>(sizeof remoteAddr, c->remoteLength));
  QUIC_NEW_CONNECTION_INFO info{&localAddr, &remoteAddr, l->alpn.c_str(), static_cast<uint8_t>(l->alpn.size())};
  QUIC_LISTENER_EVENT ev{};
  ev.Type = QUIC_LISTENER_EVENT_NEW_CONNECTION;
  ev.NEW_CONNECTION.Info = &info;
  ev.NEW_CONNECTION.Connection = c;
  QUIC_STATUS st = QUIC_STATUS_NOT_SUPPORTED;
  if (l->handler) st = reinterpret_cast<QUIC_LISTENER_CALLBACK_HANDLER>(l->handler)(l, l->context, &ev);
  if (QUIC_FAILED(st) || !c->config || c->closed) {
    if (!c->closed) {
      c->closed = true;
      e.conns.erase(c);
      Bury(e, c);
      --e.objects;
    }
    return;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  Random(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  Parameters(c, settings, params);
  params.original_dcid = hd.dcid;
  ngtcp2_path p{{reinterpret_cast<sockaddr*>(&c->local), c->localLength},
                {reinterpret_cast<sockaddr*>(&c->remote), c->remoteLength},
                nullptr};
  const ngtcp2_callbacks cb = Callbacks(true);
  if (ngtcp2_conn_server_new(&c->qc, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, c) != 0 ||
      !SetupTls(c)) {
    c->state = Conn::kShutdown;
    QUIC_CONNECTION_EVENT done{};
    done.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
    FireConn(c, done);
    return;
  }
  c->state = Conn::kHandshaking;
  for (const ngtcp2_cid* id : {&scid, &hd.dcid}) {
    std::string key(reinterpret_cast<const char*>(id->data), id->datalen);
    udp->routes[key] = c;
    c->cids.push_back(key);
  }
  c->countedHandshaking = true;
  ++udp->handshaking;
  Feed(e, c, path, data, length);
}

void Receive(Engine& e, const std::shared_ptr<Udp>& udp, const sockaddr_storage& local, socklen_t localLength,
             const sockaddr_storage& from, socklen_t fromLength, const uint8_t* data, size_t length) {
  if (length == 0) return;  // a legal UDP datagram, but ngtcp2's parsers assert on it
  ngtcp2_path path{{const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&local)), localLength},
                   {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&from)), fromLength},
                   nullptr};
  if (udp->client) {
    if (udp->only) Feed(e, udp->only, path, data, length);
    return;
  }
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, length, kCidLength) != 0) return;
  auto it = udp->routes.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != udp->routes.end()) {
    Feed(e, it->second, path, data, length);
    return;
  }
  Accept(e, udp, path, data, length);
}

void Engine::ReadUdp(const std::shared_ptr<Udp>& udp) {
  static thread_local uint8_t buffer[65536];
  // A bounded batch: what it made to send (acknowledgements above all) goes out before the
  // next one is read.
  size_t datagrams = 0;
  for (int i = 0; i < 256 && datagrams < 128; ++i) {
    sockaddr_storage from{};
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(udp->fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      continue;  // an ICMP error reported on the socket: the connection's timers decide
    }
    sockaddr_storage local = udp->bound;
    socklen_t localLength = udp->boundLength;
    size_t segment = static_cast<size_t>(n);  // with UDP GRO: the size of each coalesced datagram
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) segment = static_cast<size_t>(size);
        continue;
      }
      if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO && local.ss_family == AF_INET6) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = info.ipi6_addr;
      } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO && local.ss_family == AF_INET) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        reinterpret_cast<sockaddr_in*>(&local)->sin_addr = info.ipi_addr;
      }
    }
    for (size_t off = 0; off < static_cast<size_t>(n); off += segment, ++datagrams)
      Receive(*this, udp, local, localLength, from, msg.msg_namelen, buffer + off,
              std::min(segment, static_cast<size_t>(n) - off));
  }
}

void Engine::RunJobs() {
  uint64_t count;
  (void)!::read(wake, &count, sizeof count);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> lock(mutex);
    batch.swap(jobs);
  }
  for (auto& job : batch) job();
}

int Engine::TimeoutMs() {
  const uint64_t now = NowNs();
  uint64_t next = UINT64_MAX;
  for (Conn* c : conns) {
    if (!c->qc || c->state == Conn::kShutdown || c->state == Conn::kNew) continue;
    next = std::min(next, ngtcp2_conn_get_expiry(c->qc));
    if (Unacked(c) > 0) next = std::min<uint64_t>(next, c->ackProgressNs + quic::kUnackedTimeoutMs * 1000000ull);
  }
  if (next == UINT64_MAX) return -1;
  if (next <= now) return 0;
  const uint64_t ms = (next - now + 999999) / 1000000;
  return static_cast<int>(std::min<uint64_t>(ms, 60000));
}

void Engine::Cleanup() {
  std::vector<QUIC_HANDLE*> keep;
  for (QUIC_HANDLE* h : graveyard) {
    if (h->posted.load() > 0)
      keep.push_back(h);
    else
      delete h;
  }
  graveyard.swap(keep);
  for (auto it = udps.begin(); it != udps.end();) {
    if (it->second.use_count() == 1)
      it = udps.erase(it);
    else
      ++it;
  }
}

void Engine::Loop() {
  auto self = shared_from_this();  // the thread keeps the engine until it ends
  epoll_event events[32];
  for (;;) {
    const int n = epoll_wait(ep, events, 32, TimeoutMs());
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake) {
        RunJobs();
        continue;
      }
      auto it = udps.find(fd);
      if (it != udps.end()) {
        auto udp = it->second;
        ReadUdp(udp);
      }
    }
    const uint64_t now = NowNs();
    std::vector<Conn*> all(conns.begin(), conns.end());
    for (Conn* c : all) {
      if (c->closed || !c->qc || c->state == Conn::kShutdown || c->state == Conn::kNew) continue;
      if (Unacked(c) > 0 && now >= c->ackProgressNs + quic::kUnackedTimeoutMs * 1000000ull) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR, nullptr, 0);
        Shutdown(c, false, false, QUIC_STATUS_CONNECTION_TIMEOUT, 0, &ccerr);
        continue;
      }
      if (ngtcp2_conn_get_expiry(c->qc) <= now) {
        const int rv = ngtcp2_conn_handle_expiry(c->qc, now);
        if (rv != 0) {
          ShutdownFromLibError(c, rv);
          continue;
        }
        dirty.insert(c);
      }
    }
    while (!dirty.empty()) {
      Conn* c = *dirty.begin();
      dirty.erase(dirty.begin());
      if (c->closed) continue;
      Write(c);
      Flush(c);
    }
    Cleanup();
    if (registrationClosed && objects == 0) {
      std::deque<std::function<void()>> rest;
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        rest.swap(jobs);
      }
      for (auto& job : rest) job();  // callers waiting in Run
      Cleanup();
      udps.clear();
      return;
    }
  }
}

// ---- API ---------------------------------------------------------------------------------

Engine* EngineOf(HQUIC h) {
  switch (h->kind) {
    case Kind::kConnection:
      return static_cast<Conn*>(h)->engine.get();
    case Kind::kStream:
      return static_cast<Stream*>(h)->conn->engine.get();
    case Kind::kListener:
      return static_cast<Listener*>(h)->engine.get();
    case Kind::kRegistration:
      return static_cast<Registration*>(h)->engine.get();
    default:
      return nullptr;
  }
}

void SetCallbackHandler(HQUIC h, void* handler, void* context) {
  if (!h) return;
  auto apply = [&] {
    h->handler = handler;
    h->context = context;
    // Handlers installed after a shutdown completed still learn of it, on a later turn of
    // the event thread (not inside the caller's set-up). Installing the connection's handler
    // is the cue for the connection and its streams alike, so a caller sets the streams'
    // handlers first.
    if (h->kind == Kind::kConnection) {
      auto* c = static_cast<Conn*>(h);
      PostFor(*c->engine, c, [c] {
        std::vector<Stream*> kept, ended;
        for (auto& [id, st] : c->streams) {
          if (!st->held.empty() || st->heldFin) kept.push_back(st);
          if (st->shutdownReported) ended.push_back(st);
        }
        for (Stream* st : kept) {
          if (c->closed) return;
          DeliverHeld(c, st);
        }
        for (Stream* st : ended) {
          if (c->closed) return;
          QUIC_STREAM_EVENT ev{};
          ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
          FireStream(st, ev);
        }
        if (c->closed || c->state != Conn::kShutdown) return;
        QUIC_CONNECTION_EVENT ev{};
        ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
        FireConn(c, ev);
      });
    }
  };
  Engine* e = EngineOf(h);
  if (e)
    e->Run(apply);
  else
    apply();
}

bool ToSockaddr(const QUIC_ADDR& a, sockaddr_storage& ss, socklen_t& length) {
  ss = {};
  if (a.si_family == AF_INET) {
    std::memcpy(&ss, &a.Ipv4, sizeof a.Ipv4);
    length = sizeof a.Ipv4;
    return true;
  }
  if (a.si_family == AF_INET6) {
    std::memcpy(&ss, &a.Ipv6, sizeof a.Ipv6);
    length = sizeof a.Ipv6;
    return true;
  }
  return false;
}

QUIC_STATUS SetParam(HQUIC h, uint32_t param, uint32_t length, const void* buffer) {
  if (!h || h->kind != Kind::kConnection) return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = static_cast<Conn*>(h);
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  c->engine->Run([&] {
    switch (param) {
      case QUIC_PARAM_CONN_LOCAL_ADDRESS:
        if (length < sizeof(sa_family_t) || length > sizeof(QUIC_ADDR) || c->state != Conn::kNew) {
          st = QUIC_STATUS_INVALID_PARAMETER;
          return;
        }
        c->localBind = {};
        std::memcpy(&c->localBind, buffer, length);
        c->hasLocalBind = true;
        return;
      case QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED:
        if (length != 1 || (c->qc && c->state != Conn::kNew)) {
          st = length != 1 ? QUIC_STATUS_INVALID_PARAMETER : QUIC_STATUS_INVALID_STATE;
          return;
        }
        c->datagrams = *static_cast<const uint8_t*>(buffer) != 0;
        return;
      default:
        st = QUIC_STATUS_NOT_SUPPORTED;
    }
  });
  return st;
}

QUIC_STATUS GetParam(HQUIC h, uint32_t param, uint32_t* length, void* buffer) {
  if (!h || h->kind != Kind::kConnection || !length) return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = static_cast<Conn*>(h);
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  if (param == QUIC_PARAM_CONN_REMOTE_ADDRESS) {
    c->engine->Run([&] {
      if (*length < sizeof(QUIC_ADDR) || !buffer || c->remoteLength == 0) {
        *length = sizeof(QUIC_ADDR);
        st = c->remoteLength == 0 ? QUIC_STATUS_INVALID_STATE : QUIC_STATUS_INVALID_PARAMETER;
        return;
      }
      QUIC_ADDR a{};
      std::memcpy(&a, &c->remote, std::min<size_t>(sizeof a, c->remoteLength));
      std::memcpy(buffer, &a, sizeof a);
      *length = sizeof a;
    });
    return st;
  }
  if (param != QUIC_PARAM_TLS_PEER_CERTIFICATE_DER) return QUIC_STATUS_NOT_SUPPORTED;
  c->engine->Run([&] {
    const auto& der = c->peerCertificate;
    if (*length < der.size() || (!buffer && !der.empty())) {
      *length = static_cast<uint32_t>(der.size());
      st = QUIC_STATUS_INVALID_PARAMETER;
      return;
    }
    if (!der.empty()) std::memcpy(buffer, der.data(), der.size());
    *length = static_cast<uint32_t>(der.size());
  });
  return st;
}

QUIC_STATUS RegistrationOpen(const QUIC_REGISTRATION_CONFIG*, HQUIC* registration) {
  if (!registration) return QUIC_STATUS_INVALID_PARAMETER;
  auto engine = std::make_shared<Engine>();
  if (!engine->Start()) return QUIC_STATUS_INTERNAL_ERROR;
  auto* r = new Registration();
  r->engine = std::move(engine);
  *registration = r;
  return QUIC_STATUS_SUCCESS;
}

void RegistrationClose(HQUIC h) {
  if (!h || h->kind != Kind::kRegistration) return;
  auto* r = static_cast<Registration*>(h);
  auto engine = r->engine;
  delete r;
  // The event thread ends once the last listener and connection are closed.
  engine->Post([engine] { engine->registrationClosed = true; });
}

void RegistrationShutdown(HQUIC h, uint32_t, QUIC_UINT62) {
  if (!h || h->kind != Kind::kRegistration) return;
  // New connections are refused from here on; open ones live until they are closed.
  auto engine = static_cast<Registration*>(h)->engine;
  engine->Run([&] {
    for (auto& [fd, udp] : engine->udps) udp->listener = nullptr;
  });
}

QUIC_STATUS ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* alpns, uint32_t alpnCount,
                              const QUIC_SETTINGS* settings, uint32_t settingsSize, void*, HQUIC* configuration) {
  if (!registration || !configuration || !alpns || alpnCount != 1 || alpns[0].Length == 0 ||
      (settings && settingsSize != sizeof(QUIC_SETTINGS)))
    return QUIC_STATUS_INVALID_PARAMETER;
  auto config = std::make_shared<Config>();
  config->alpn.assign(reinterpret_cast<const char*>(alpns[0].Buffer), alpns[0].Length);
  if (settings) config->settings = *settings;
  auto* h = new ConfigHandle();
  h->config = std::move(config);
  *configuration = h;
  return QUIC_STATUS_SUCCESS;
}

void ConfigurationClose(HQUIC h) {
  if (h && h->kind == Kind::kConfiguration) delete static_cast<ConfigHandle*>(h);
}

QUIC_STATUS ConfigurationLoadCredential(HQUIC h, const QUIC_CREDENTIAL_CONFIG* credential) {
  if (!h || h->kind != Kind::kConfiguration || !credential) return QUIC_STATUS_INVALID_PARAMETER;
  Config& c = *static_cast<ConfigHandle*>(h)->config;
  if (c.loaded) return QUIC_STATUS_INVALID_STATE;
  if (gnutls_certificate_allocate_credentials(&c.cred) != 0) return QUIC_STATUS_OUT_OF_MEMORY;
  c.client = credential->Flags & QUIC_CREDENTIAL_FLAG_CLIENT;
  if (credential->Type == QUIC_CREDENTIAL_TYPE_CERTIFICATE_DER) {
    const QUIC_CERTIFICATE_DER* der = credential->CertificateDer;
    if (!der || !der->Certificate || !der->PrivateKey) return QUIC_STATUS_INVALID_PARAMETER;
    gnutls_datum_t cert{const_cast<unsigned char*>(der->Certificate), der->CertificateLength};
    gnutls_datum_t key{const_cast<unsigned char*>(der->PrivateKey), der->PrivateKeyLength};
    if (gnutls_certificate_set_x509_key_mem2(c.cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0) < 0)
      return QUIC_STATUS_TLS_ERROR;
  } else if (credential->Type != QUIC_CREDENTIAL_TYPE_NONE || !c.client) {
    return QUIC_STATUS_NOT_SUPPORTED;  // a server needs a certificate
  }
  // Without QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION a client would need trust anchors,
  // which no caller has: such a client is not supported.
  if (c.client && !(credential->Flags & QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION))
    return QUIC_STATUS_NOT_SUPPORTED;
  c.loaded = true;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS ListenerOpen(HQUIC registration, QUIC_LISTENER_CALLBACK_HANDLER handler, void* context,
                         HQUIC* listener) {
  if (!registration || registration->kind != Kind::kRegistration || !listener || !handler)
    return QUIC_STATUS_INVALID_PARAMETER;
  auto* l = new Listener();
  l->engine = static_cast<Registration*>(registration)->engine;
  l->handler = reinterpret_cast<void*>(handler);
  l->context = context;
  l->engine->Run([&] { ++l->engine->objects; });
  *listener = l;
  return QUIC_STATUS_SUCCESS;
}

void ListenerClose(HQUIC h) {
  if (!h || h->kind != Kind::kListener) return;
  auto* l = static_cast<Listener*>(h);
  auto engine = l->engine;
  engine->Run([&] {
    l->closed = true;
    if (l->udp && l->udp->listener == l) l->udp->listener = nullptr;
    l->udp.reset();  // connections accepted on it keep the socket
    --engine->objects;
    Bury(*engine, l);
  });
}

std::shared_ptr<Udp> OpenUdp(Engine& e, int family, bool client, QUIC_STATUS& st) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    st = QUIC_STATUS_INTERNAL_ERROR;
    return nullptr;
  }
  auto udp = std::make_shared<Udp>();
  udp->fd = fd;
  udp->client = client;
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  int on = 1;  // coalesced receives where the kernel offers them (split again by ReadUdp)
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  st = QUIC_STATUS_SUCCESS;
  return udp;
}

bool Register(Engine& e, const std::shared_ptr<Udp>& udp) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(udp->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  udp->bound = ss;
  udp->boundLength = len;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = udp->fd;
  if (epoll_ctl(e.ep, EPOLL_CTL_ADD, udp->fd, &ev) != 0) return false;
  e.udps[udp->fd] = udp;
  return true;
}

QUIC_STATUS ListenerStart(HQUIC h, const QUIC_BUFFER* alpns, uint32_t alpnCount, const QUIC_ADDR* address) {
  if (!h || h->kind != Kind::kListener || !alpns || alpnCount != 1 || alpns[0].Length == 0)
    return QUIC_STATUS_INVALID_PARAMETER;
  auto* l = static_cast<Listener*>(h);
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  l->engine->Run([&] {
    if (l->udp) {
      st = QUIC_STATUS_INVALID_STATE;
      return;
    }
    l->alpn.assign(reinterpret_cast<const char*>(alpns[0].Buffer), alpns[0].Length);
    const bool v4 = address && address->si_family == AF_INET;
    auto udp = OpenUdp(*l->engine, v4 ? AF_INET : AF_INET6, false, st);
    if (!udp) return;
    int on = 1, off = 0;
    sockaddr_storage ss{};
    socklen_t len;
    if (v4) {
      ::setsockopt(udp->fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      *a = address->Ipv4;
      len = sizeof *a;
    } else {
      // One socket for both families.
      ::setsockopt(udp->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      ::setsockopt(udp->fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      if (address && address->si_family == AF_INET6)
        *a = address->Ipv6;
      else if (address)
        a->sin6_port = address->Ipv4.sin_port;  // unspecified family: the port only
      len = sizeof *a;
    }
    if (::bind(udp->fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      st = errno == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INTERNAL_ERROR;
      return;
    }
    if (!Register(*l->engine, udp)) {
      st = QUIC_STATUS_INTERNAL_ERROR;
      return;
    }
    udp->listener = l;
    l->udp = udp;
  });
  return st;
}

QUIC_STATUS ConnectionOpen(HQUIC registration, QUIC_CONNECTION_CALLBACK_HANDLER handler, void* context,
                           HQUIC* connection) {
  if (!registration || registration->kind != Kind::kRegistration || !connection || !handler)
    return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = new Conn();
  c->engine = static_cast<Registration*>(registration)->engine;
  c->handler = reinterpret_cast<void*>(handler);
  c->context = context;
  c->engine->Run([&] {
    ++c->engine->objects;
    c->engine->conns.insert(c);
  });
  *connection = c;
  return QUIC_STATUS_SUCCESS;
}

void ConnectionClose(HQUIC h) {
  if (!h || h->kind != Kind::kConnection) return;
  auto* c = static_cast<Conn*>(h);
  auto engine = c->engine;
  engine->Run([&] { CloseConn(c); });
}

void ConnectionShutdown(HQUIC h, uint32_t flags, QUIC_UINT62 error) {
  if (!h || h->kind != Kind::kConnection) return;
  auto* c = static_cast<Conn*>(h);
  auto engine = c->engine;
  auto job = [c, flags, error] {
    if (c->closed || c->state == Conn::kShutdown) return;
    if (c->state == Conn::kNew) {
      c->state = Conn::kShutdown;
      QUIC_CONNECTION_EVENT ev{};
      ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
      FireConn(c, ev);
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_set_application_error(&ccerr, error, nullptr, 0);
    Shutdown(c, false, true, 0, error, (flags & QUIC_CONNECTION_SHUTDOWN_FLAG_SILENT) ? nullptr : &ccerr);
  };
  // Always on a later turn, also from a handler: the caller may hold its own locks, which
  // the connection's handlers take.
  PostFor(*engine, c, job);
}

QUIC_STATUS ConnectionSetConfiguration(HQUIC h, HQUIC configuration) {
  if (!h || h->kind != Kind::kConnection || !configuration || configuration->kind != Kind::kConfiguration)
    return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = static_cast<Conn*>(h);
  auto config = static_cast<ConfigHandle*>(configuration)->config;
  if (!config->loaded || config->client) return QUIC_STATUS_INVALID_STATE;
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  c->engine->Run([&] {
    if (!c->server || c->config) {
      st = QUIC_STATUS_INVALID_STATE;
      return;
    }
    c->config = config;
  });
  return st;
}

QUIC_STATUS ConnectionStart(HQUIC h, HQUIC configuration, sa_family_t family, const char* serverName,
                            uint16_t port) {
  if (!h || h->kind != Kind::kConnection || !configuration || configuration->kind != Kind::kConfiguration ||
      !serverName)
    return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = static_cast<Conn*>(h);
  auto config = static_cast<ConfigHandle*>(configuration)->config;
  if (!config->loaded || !config->client) return QUIC_STATUS_INVALID_STATE;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* ai = nullptr;
  if (getaddrinfo(serverName, std::to_string(port).c_str(), &hints, &ai) != 0 || !ai)
    return QUIC_STATUS_UNREACHABLE;
  sockaddr_storage remote{};
  std::memcpy(&remote, ai->ai_addr, ai->ai_addrlen);
  const socklen_t remoteLength = ai->ai_addrlen;
  freeaddrinfo(ai);
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  Engine& e = *c->engine;
  e.Run([&] {
    if (c->state != Conn::kNew || c->closed) {
      st = QUIC_STATUS_INVALID_STATE;
      return;
    }
    auto udp = OpenUdp(e, remote.ss_family, true, st);
    if (!udp) return;
    sockaddr_storage bind{};
    socklen_t bindLength = 0;
    if (c->hasLocalBind && ToSockaddr(c->localBind, bind, bindLength) && bind.ss_family == remote.ss_family) {
      int on = 1;
      ::setsockopt(udp->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(udp->fd, reinterpret_cast<sockaddr*>(&bind), bindLength) != 0) {
        st = errno == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INTERNAL_ERROR;
        return;
      }
    }
    if (::connect(udp->fd, reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0 || !Register(e, udp)) {
      st = QUIC_STATUS_UNREACHABLE;
      return;
    }
    c->udp = udp;
    udp->only = c;
    c->config = config;
    c->local = udp->bound;
    c->localLength = udp->boundLength;
    c->remote = remote;
    c->remoteLength = remoteLength;
    ngtcp2_cid dcid, scid;
    dcid.datalen = kCidLength;
    Random(dcid.data, dcid.datalen);
    scid.datalen = kCidLength;
    Random(scid.data, scid.datalen);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    Parameters(c, settings, params);
    ngtcp2_path p{{reinterpret_cast<sockaddr*>(&c->local), c->localLength},
                  {reinterpret_cast<sockaddr*>(&c->remote), c->remoteLength},
                  nullptr};
    const ngtcp2_callbacks cb = Callbacks(false);
    if (ngtcp2_conn_client_new(&c->qc, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               c) != 0 ||
        !SetupTls(c)) {
      st = QUIC_STATUS_INTERNAL_ERROR;
      return;
    }
    const QUIC_SETTINGS& qs = config->settings;
    if ((qs.IsSetFlags & QUIC_SETTING_KEEP_ALIVE_INTERVAL) && qs.KeepAliveIntervalMs > 0)
      ngtcp2_conn_set_keep_alive_timeout(c->qc, qs.KeepAliveIntervalMs * NGTCP2_MILLISECONDS);
    c->state = Conn::kHandshaking;
    e.dirty.insert(c);
    Write(c);
  });
  return st;
}

QUIC_STATUS StreamOpen(HQUIC connection, uint32_t flags, QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
                       HQUIC* stream) {
  if (!connection || connection->kind != Kind::kConnection || !stream) return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = static_cast<Conn*>(connection);
  auto* s = new Stream();
  s->conn = c;
  s->unidirectional = flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL;
  s->handler = reinterpret_cast<void*>(handler);
  s->context = context;
  *stream = s;
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS StreamStart(HQUIC h, uint32_t flags) {
  if (!h || h->kind != Kind::kStream) return QUIC_STATUS_INVALID_PARAMETER;
  auto* s = static_cast<Stream*>(h);
  Conn* c = s->conn;
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  c->engine->Run([&] {
    if (c->closed || !c->qc || c->state != Conn::kConnected || s->id >= 0) {
      st = QUIC_STATUS_INVALID_STATE;
      return;
    }
    int64_t id = -1;
    const int rv = s->unidirectional ? ngtcp2_conn_open_uni_stream(c->qc, &id, s)
                                     : ngtcp2_conn_open_bidi_stream(c->qc, &id, s);
    if (rv != 0) {
      st = rv == NGTCP2_ERR_STREAM_ID_BLOCKED ? QUIC_STATUS_INVALID_STATE : QUIC_STATUS_INTERNAL_ERROR;
      return;
    }
    s->id = id;
    c->streams[id] = s;
    // ngtcp2 sends no empty STREAM frame: a window update (MAX_STREAM_DATA) is what tells
    // the peer about the new stream before any data. It costs one more window of credit.
    if ((flags & QUIC_STREAM_START_FLAG_IMMEDIATE) && !s->unidirectional)
      ngtcp2_conn_extend_max_stream_offset(c->qc, id, kStreamWindow);
    c->engine->dirty.insert(c);
  });
  return st;
}

void StreamClose(HQUIC h) {
  if (!h || h->kind != Kind::kStream) return;
  auto* s = static_cast<Stream*>(h);
  if (s->id < 0 && !s->closed) {  // never started: only ours
    auto engine = s->conn->engine;
    engine->Run([&] { Bury(*engine, s); s->closed = true; });
    return;
  }
  auto engine = s->conn->engine;
  engine->Run([&] { CloseStream(s); });
}

QUIC_STATUS StreamShutdown(HQUIC h, uint32_t flags, QUIC_UINT62 error) {
  if (!h || h->kind != Kind::kStream) return QUIC_STATUS_INVALID_PARAMETER;
  auto* s = static_cast<Stream*>(h);
  auto engine = s->conn->engine;
  auto job = [s, flags, error] {
    if (s->closed) return;
    Conn* c = s->conn;
    if (s->ended || s->id < 0 || !c->qc || c->state == Conn::kShutdown) return;
    if ((flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT) == QUIC_STREAM_SHUTDOWN_FLAG_ABORT) {
      ngtcp2_conn_shutdown_stream(c->qc, s->id, error);
    } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) {
      ngtcp2_conn_shutdown_stream_write(c->qc, s->id, error);
    } else if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_RECEIVE) {
      ngtcp2_conn_shutdown_stream_read(c->qc, s->id, error);
    } else {
      s->pending.push_back(SendRequest{{}, nullptr, true});
      MovePending(s);
    }
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) {
      s->sendAborted = true;
      CancelSends(s);
    }
    c->engine->dirty.insert(c);
    Write(c);
    Flush(c);
  };
  if (engine->OnThread())
    job();
  else
    PostFor(*engine, s, job);
  return QUIC_STATUS_SUCCESS;
}

QUIC_STATUS StreamSend(HQUIC h, const QUIC_BUFFER* buffers, uint32_t count, uint32_t flags, void* context) {
  if (!h || h->kind != Kind::kStream || (count > 0 && !buffers)) return QUIC_STATUS_INVALID_PARAMETER;
  auto* s = static_cast<Stream*>(h);
  SendRequest r{{}, context, (flags & QUIC_SEND_FLAG_FIN) != 0};
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += buffers[i].Length;
  r.data.reserve(total);
  for (uint32_t i = 0; i < count; ++i) r.data.insert(r.data.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
  auto engine = s->conn->engine;
  auto job = [s, r = std::move(r)]() mutable {
    if (s->closed) return;
    Conn* c = s->conn;
    if (s->ended || s->sendAborted || s->id < 0 || c->state == Conn::kShutdown || s->finQueued) {
      QUIC_STREAM_EVENT ev{};
      ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
      ev.SEND_COMPLETE.Canceled = 1;
      ev.SEND_COMPLETE.ClientContext = r.context;
      FireStream(s, ev);
      return;
    }
    s->pending.push_back(std::move(r));
    MovePending(s);
    Write(c);
    Flush(c);
  };
  if (engine->OnThread())
    job();
  else
    PostFor(*engine, s, std::move(job));
  return QUIC_STATUS_SUCCESS;
}

void StreamReceiveComplete(HQUIC h, uint64_t length) {
  if (!h || h->kind != Kind::kStream || length == 0) return;
  auto* s = static_cast<Stream*>(h);
  auto engine = s->conn->engine;
  auto job = [s, length] {
    if (s->closed) return;
    Conn* c = s->conn;
    if (!c->qc || c->state == Conn::kShutdown) return;
    if (!s->ended) ngtcp2_conn_extend_max_stream_offset(c->qc, s->id, length);
    ngtcp2_conn_extend_max_offset(c->qc, length);
    c->engine->dirty.insert(c);
  };
  if (engine->OnThread())
    job();
  else
    PostFor(*engine, s, job);
}

const QUIC_API_TABLE kTable = {
    SetCallbackHandler,  SetParam,           GetParam,          RegistrationOpen,           RegistrationClose,
    RegistrationShutdown, ConfigurationOpen, ConfigurationClose, ConfigurationLoadCredential, ListenerOpen,
    ListenerClose,       ListenerStart,      ConnectionOpen,    ConnectionClose,            ConnectionShutdown,
    ConnectionStart,     ConnectionSetConfiguration, StreamOpen, StreamClose,               StreamStart,
    StreamShutdown,      StreamSend,         StreamReceiveComplete,
};

}  // namespace

QUIC_STATUS MsQuicOpenVersion(uint32_t version, const QUIC_API_TABLE** table) {
  if (!table) return QUIC_STATUS_INVALID_PARAMETER;
  *table = nullptr;
  if (version != 2) return QUIC_STATUS_NOT_SUPPORTED;
  if (gnutls_check_version("3.7.2") == nullptr) return QUIC_STATUS_NOT_SUPPORTED;
  *table = &kTable;
  return QUIC_STATUS_SUCCESS;
}

void MsQuicClose(const QUIC_API_TABLE*) {}

namespace quic {

QUIC_STATUS InjectDatagram(HQUIC h, const uint8_t* data, size_t length, const QUIC_ADDR& from) {
  if (!h || (h->kind != Kind::kListener && h->kind != Kind::kConnection)) return QUIC_STATUS_INVALID_PARAMETER;
  Engine* e = EngineOf(h);
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  e->Run([&] {
    std::shared_ptr<Udp> udp = h->kind == Kind::kListener ? static_cast<Listener*>(h)->udp : static_cast<Conn*>(h)->udp;
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!udp || !ToSockaddr(from, ss, len)) {
      st = QUIC_STATUS_INVALID_STATE;
      return;
    }
    Receive(*e, udp, udp->bound, udp->boundLength, ss, len, data, length);
    while (!e->dirty.empty()) {
      Conn* c = *e->dirty.begin();
      e->dirty.erase(e->dirty.begin());
      if (c->closed) continue;
      Write(c);
      Flush(c);
    }
  });
  return st;
}

}  // namespace quic
