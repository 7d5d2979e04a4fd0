#pragma once
// The QUIC layer's own objects, shared by its sources: the handles the API hands out
// (registration, configuration, listener, connection, stream), the UDP sockets, and the
// engine, the event thread of one registration that runs every handler and owns every
// object's state (fields marked "event thread only" are touched there alone). The
// application owns a handle from its Open to its Close; the engine frees it later, once no
// job posted for it is left. Nothing here is part of the layer's interface (quic.h).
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
#include <cstdarg>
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

namespace quic::detail {

constexpr size_t kCidLength = 18;
constexpr uint64_t kStreamWindow = 2u << 20;
constexpr uint64_t kMaxStreamWindow = 6u << 20;
constexpr uint64_t kConnWindow = 6u << 20;
constexpr uint64_t kMaxConnWindow = 16u << 20;
constexpr int kSocketBuffer = 4 << 20;
constexpr size_t kMaxPacket = 1452;
// One send of equal-sized packets (UDP GSO): at most 64 segments, and together they must
// fit the largest UDP payload (65507 bytes over IPv4), or the kernel refuses the whole send.
constexpr size_t kBatchPackets = 64;
constexpr size_t kBatchBytes = 65507;
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";

// The monotonic clock in nanoseconds; random bytes (aborts when there are none); a log
// line to the handler set by quic::SetLogHandler, else to stderr.
uint64_t NowNs();
void Random(void* dest, size_t length);
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline std::atomic<quic::LogHandler> logHandler{nullptr};

enum class Kind { kRegistration, kConfiguration, kListener, kConnection, kStream };

struct Engine;
struct Conn;
struct Stream;
struct Listener;

}  // namespace quic::detail

struct QUIC_HANDLE {
  explicit QUIC_HANDLE(quic::detail::Kind k) : kind(k) {}
  virtual ~QUIC_HANDLE() = default;
  const quic::detail::Kind kind;
  void* handler = nullptr;
  void* context = nullptr;
  bool closed = false;  // closed by the application: no handler runs any more
  std::atomic<int> posted{0};  // jobs posted for this handle and not yet run: keep the memory
};

namespace quic::detail {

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
  size_t handshaking = 0;                     // half-open connections accepted here
  std::unordered_map<std::string, size_t> handshakingBySource;  // SourceKey -> their count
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
  bool deliveryQueued = false;  // a delivery of held bytes waits in the connection's events
};

struct Listener : QUIC_HANDLE {
  Listener() : QUIC_HANDLE(Kind::kListener) { Random(retrySecret, sizeof retrySecret); }
  std::shared_ptr<Engine> engine;
  std::shared_ptr<Udp> udp;
  std::string alpn;
  uint8_t retrySecret[32];  // key of this listener's Retry tokens
  // Initials dropped for a full table or a busy source, and when that may be logged next.
  uint64_t dropped = 0;
  uint64_t nextDropLogNs = 0;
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
  std::string source;  // SourceKey of the peer, while counted as half-open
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

  // The event thread is woken once for the jobs that wait together: only the first job
  // posted after RunJobs took the last ones writes the eventfd.
  void Post(std::function<void()> job) {
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      first = jobs.empty();
      jobs.push_back(std::move(job));
    }
    const uint64_t one = 1;
    if (first) (void)!::write(wake, &one, sizeof one);
  }

  // Runs job on the event thread and waits for it (at once when called there).
  void Run(const std::function<void()>& job) {
    if (OnThread()) {
      job();
      return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    bool first;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      first = jobs.empty();
      jobs.push_back([&job, done] {
        job();
        done->set_value();
      });
    }
    const uint64_t one = 1;
    if (first) (void)!::write(wake, &one, sizeof one);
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

// Sends the kernel refused, and whether it refused segmented sends (then sent one by one).
inline std::atomic<bool> gsoUnavailable{false};
inline std::atomic<uint64_t> refusedSends{0};

// Handle bookkeeping and handler calls (quic_objects.cpp).
void PostFor(Engine& e, QUIC_HANDLE* h, std::function<void()> job);
QUIC_STATUS FireConn(Conn* c, QUIC_CONNECTION_EVENT& ev);
QUIC_STATUS FireStream(Stream* s, QUIC_STREAM_EVENT& ev);
void Flush(Conn* c);
void Bury(Engine& e, QUIC_HANDLE* h);

// UDP sockets and datagram sending (quic_udp.cpp).
void SendDatagrams(Udp& u, const ngtcp2_path& path, const uint8_t* data, size_t length, size_t segment);
void SendDatagram(Conn* c, const ngtcp2_path& path, const uint8_t* data, size_t length);
bool ToSockaddr(const QUIC_ADDR& a, sockaddr_storage& ss, socklen_t& length);
std::shared_ptr<Udp> OpenUdp(Engine& e, int family, bool client, QUIC_STATUS& st);
bool Register(Engine& e, const std::shared_ptr<Udp>& udp);

// Connections: sending, shutdown, the ngtcp2 callbacks and TLS (quic_connection.cpp).
uint64_t Unacked(Conn* c);
void Write(Conn* c);
void Shutdown(Conn* c, bool byPeer, bool byApp, QUIC_STATUS status, uint64_t error,
              const ngtcp2_connection_close_error* send);
void ShutdownFromLibError(Conn* c, int rv);
void CloseConn(Conn* c);
void DeliverHeld(Conn* c, Stream* s);
ngtcp2_callbacks Callbacks(bool server);
void Parameters(Conn* c, ngtcp2_settings& settings, ngtcp2_transport_params& params);
bool SetupTls(Conn* c);

// Streams: send buffers, closing and the stream calls of the API table (quic_stream.cpp).
void MovePending(Stream* s);
void CancelSends(Stream* s);
bool HasData(Stream* s);
void CloseStream(Stream* s);
QUIC_STATUS StreamOpen(HQUIC connection, uint32_t flags, QUIC_STREAM_CALLBACK_HANDLER handler, void* context,
                       HQUIC* stream);
QUIC_STATUS StreamStart(HQUIC h, uint32_t flags);
void StreamClose(HQUIC h);
QUIC_STATUS StreamShutdown(HQUIC h, uint32_t flags, QUIC_UINT62 error);
QUIC_STATUS StreamSend(HQUIC h, const QUIC_BUFFER* buffers, uint32_t count, uint32_t flags, void* context);
void StreamReceiveComplete(HQUIC h, uint64_t length);

// Receiving and the event loop (quic_engine.cpp).
void Receive(Engine& e, const std::shared_ptr<Udp>& udp, const sockaddr_storage& local, socklen_t localLength,
             const sockaddr_storage& from, socklen_t fromLength, const uint8_t* data, size_t length);

// The API table (quic.cpp).
void ConnectionShutdown(HQUIC h, uint32_t flags, QUIC_UINT62 error);

}  // namespace quic::detail
