#include "hubmodule/shared/common/Net/QUIC.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/Core/WorkerThread.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"

namespace tarvik::Net {

namespace {

// The port text as a decimal number (its leading digits); false without any digit or
// beyond 65535.
bool ParsePort(const std::string& text, uint16_t& port) {
  const char* p = text.c_str();
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return false;
  const unsigned long v = std::strtoul(p, nullptr, 10);
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

// ---- Acceptor -----------------------------------------------------------------------------

// What the acceptor's handlers use: it outlives the acceptor while connections that are
// not handed over still run.
struct AcceptState {
  const QUIC_API_TABLE* api = nullptr;
  HQUIC configuration = nullptr;
  Admission::Ptr admission;
  int firstStreamTimeoutMs = 0;
  std::mutex mutex;
  QuicAcceptor::OnAcceptPlace onAccept;
  bool terminated = false;
  // Connections not yet handed over, open, by the number of their admission (so a
  // deadline never hits a later connection under a reused handle).
  std::map<HQUIC, uint64_t> pending;
  uint64_t next = 0;
  // Runs the first-stream deadlines; valid while not terminated (the acceptor owns it).
  Core::WorkLoop* timers = nullptr;
};

// The context of one accepted connection until it is handed over or closed.
struct PendingConnection {
  std::shared_ptr<AcceptState> state;
  // The connection's place in the admission, silent until the peer opens its stream: its
  // give-way shuts the connection down, so it is released before the handle is closed.
  Admission::Ticket place;
  uint64_t number = 0;
};

// A connection that finished its TLS handshake and opened no stream within the state's
// first-stream time is shut down.
void ArmFirstStreamDeadline(const std::shared_ptr<AcceptState>& state, HQUIC connection, uint64_t number) {
  std::lock_guard<std::mutex> lock(state->mutex);
  if (state->terminated || !state->timers) return;
  std::weak_ptr<AcceptState> weak = state;
  state->timers->PostDelayed(static_cast<uint64_t>(state->firstStreamTimeoutMs), [weak, connection, number] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    auto it = state->pending.find(connection);
    if (it == state->pending.end() || it->second != number) return;  // handed over or gone
    TLOG.Info("Connection opened no stream in time; shut down");
    state->api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);  // posted
  });
}

QUIC_STATUS AcceptorConnectionHandler(HQUIC connection, void* context, QUIC_CONNECTION_EVENT* event) {
  auto* pc = static_cast<PendingConnection*>(context);
  auto state = pc->state;
  const QUIC_API_TABLE* api = state->api;
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED:
      ArmFirstStreamDeadline(state, connection, pc->number);
      return QUIC_STATUS_SUCCESS;
    case QUIC_CONNECTION_EVENT_PEER_STREAM_STARTED: {
      HQUIC stream = event->PEER_STREAM_STARTED.Stream;
      if (event->PEER_STREAM_STARTED.Flags & QUIC_STREAM_OPEN_FLAG_UNIDIRECTIONAL) {
        TLOG.Debug("Refused a unidirectional stream");
        return QUIC_STATUS_SUCCESS;  // left untaken: the layer aborts it
      }
      QuicAcceptor::OnAcceptPlace onAccept;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (!state->terminated) onAccept = state->onAccept;
        state->pending.erase(connection);
      }
      // The peer spoke; a place that gave way meanwhile has its connection shutting down.
      const bool placed = !pc->place || pc->place->Spoke();
      if (placed && onAccept && onAccept(connection, stream, "...", pc->place)) {
        delete pc;  // the transport's handlers replaced ours
        return QUIC_STATUS_SUCCESS;
      }
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->pending.emplace(connection, pc->number);
      }
      api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0);
      api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);  // its handler then closes it
      return QUIC_STATUS_SUCCESS;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE: {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->pending.erase(connection);
      }
      delete pc;  // its place first: a give-way running now still sees an open handle
      api->ConnectionClose(connection);
      return QUIC_STATUS_SUCCESS;
    }
    default:
      return QUIC_STATUS_SUCCESS;
  }
}

QUIC_STATUS AcceptorListenerHandler(HQUIC, void* context, QUIC_LISTENER_EVENT* event) {
  if (event->Type != QUIC_LISTENER_EVENT_NEW_CONNECTION) return QUIC_STATUS_NOT_SUPPORTED;
  auto* state = static_cast<std::shared_ptr<AcceptState>*>(context);
  const QUIC_API_TABLE* api = (*state)->api;
  HQUIC connection = event->NEW_CONNECTION.Connection;
  // A place before anything is spent on the connection; past the limits it is refused.
  const QUIC_ADDR* remote = event->NEW_CONNECTION.Info ? event->NEW_CONNECTION.Info->RemoteAddress : nullptr;
  const std::string source = SourceOf(reinterpret_cast<const sockaddr*>(remote), remote ? sizeof *remote : 0);
  Admission::Ticket place = (*state)->admission->Admit(source);
  if (!place) {
    TLOG.Debug("Refused a connection from '%s': admission limits reached", source.c_str());
    return QUIC_STATUS_ABORTED;
  }
  auto* pc = new PendingConnection{*state, std::move(place)};
  api->SetCallbackHandler(connection, reinterpret_cast<void*>(&AcceptorConnectionHandler), pc);
  QUIC_STATUS st = api->ConnectionSetConfiguration(connection, (*state)->configuration);
  if (QUIC_FAILED(st)) {
    TLOG.Error("ConnectionSetConfiguration failed, 0x%x!", static_cast<unsigned>(st));
    delete pc;  // a refused connection runs no handler
    return st;
  }
  const uint8_t enable = 1;
  st = api->SetParam(connection, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof enable, &enable);
  if (QUIC_FAILED(st)) {
    delete pc;
    return st;
  }
  {
    std::lock_guard<std::mutex> lock((*state)->mutex);
    if ((*state)->terminated) {
      delete pc;
      return QUIC_STATUS_ABORTED;
    }
    pc->number = ++(*state)->next;
    (*state)->pending.emplace(connection, pc->number);
  }
  // Silent until its stream: a newer connection may take its place. The shutdown is
  // posted to the event thread, so it takes no lock of the admitting thread; the handle
  // stays open until the place is released (SHUTDOWN_COMPLETE above).
  pc->place->Silent([api, connection] { api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0); });
  return st;
}

class QuicAcceptorImpl : public QuicAcceptor {
 public:
  QuicAcceptorImpl(Admission::Ptr admission, int firstStreamTimeoutMs)
      : admission_(admission ? std::move(admission) : CreateAdmission()), firstStreamTimeoutMs_(firstStreamTimeoutMs) {}
  ~QuicAcceptorImpl() override { Terminate(); }

  bool Launch(const tarvik::SSL::Context& context, OnAccept onAccept, const std::string& port,
              const std::string& host) override {
    // The place holds until OnAccept returned.
    OnAcceptPlace withPlace;
    if (onAccept)
      withPlace = [onAccept = std::move(onAccept)](HQUIC connection, HQUIC stream, const std::string& endpoint,
                                                   Admission::Ticket) { return onAccept(connection, stream, endpoint); };
    return Launch(context, std::move(withPlace), port, host);
  }

  bool Launch(const tarvik::SSL::Context& context, OnAcceptPlace onAccept, const std::string& port,
              const std::string& host) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ || timers_) TerminateLocked();
    const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
    if (!api) {
      TLOG.Error("QUIC is unavailable");
      return false;
    }
    timers_ = Core::WorkLoop::Create("quic:accept");
    timers_->Start(1);
    auto state = std::make_shared<AcceptState>();
    state->api = api;
    state->onAccept = std::move(onAccept);
    state->admission = admission_;
    state->firstStreamTimeoutMs = firstStreamTimeoutMs_;
    state->timers = timers_.get();
    QUIC_STATUS st = api->RegistrationOpen(&kQuicRegistrationConfig, &registration_);
    if (QUIC_FAILED(st)) {
      TLOG.Error("RegistrationOpen failed: 0x%x", static_cast<unsigned>(st));
      return false;
    }
    uint16_t portNumber = 0;
    if (!ParsePort(port, portNumber)) {
      TLOG.Error("Bad port '%s'", port.c_str());
      return false;
    }
    QUIC_ADDR address{};
    address.si_family = QUIC_ADDRESS_FAMILY_UNSPEC;
    address.Ipv4.sin_port = htons(portNumber);
    const QUIC_SETTINGS settings = QuicAcceptorSettings();
    st = api->ConfigurationOpen(registration_, &kQuicAlpn, 1, &settings, sizeof settings, nullptr, &configuration_);
    if (QUIC_FAILED(st)) {
      TLOG.Error("ConfigurationOpen failed, 0x%x!", static_cast<unsigned>(st));
      return false;
    }
    std::vector<uint8_t> certificate, key;
    QUIC_CERTIFICATE_DER blob{};
    if (QuicCertificateDer(context, certificate, key))
      blob = {certificate.data(), static_cast<uint32_t>(certificate.size()), key.data(), static_cast<uint32_t>(key.size())};
    QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_CERTIFICATE_DER, QUIC_CREDENTIAL_FLAG_NONE, &blob};
    st = blob.Certificate ? api->ConfigurationLoadCredential(configuration_, &credential)
                          : QUIC_STATUS_INVALID_PARAMETER;
    if (QUIC_FAILED(st)) {
      TLOG.Error("ConfigurationLoadCredential failed, 0x%x!", static_cast<unsigned>(st));
      return false;
    }
    state->configuration = configuration_;
    state_ = state;
    listenerContext_ = std::make_unique<std::shared_ptr<AcceptState>>(state);
    st = api->ListenerOpen(registration_, AcceptorListenerHandler, listenerContext_.get(), &listener_);
    if (QUIC_FAILED(st)) {
      TLOG.Error("ListenerOpen failed, 0x%x!", static_cast<unsigned>(st));
      return false;
    }
    st = api->ListenerStart(listener_, &kQuicAlpn, 1, &address);
    if (QUIC_FAILED(st)) {
      TLOG.Error("ListenerStart failed, 0x%x!", static_cast<unsigned>(st));
      return false;
    }
    return true;
  }

  void Terminate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TerminateLocked();
  }

 private:
  void TerminateLocked() {
    TLOG.Debug("Terminating...");
    const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
    if (listener_) {
      api->ListenerClose(listener_);  // no new connection after this
      listener_ = nullptr;
    }
    if (state_) {
      // Connections not handed over end now; their handlers close them later.
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->terminated = true;
      state_->onAccept = nullptr;
      state_->timers = nullptr;
      for (const auto& [connection, number] : state_->pending)
        api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
    }
    state_.reset();
    if (timers_) {
      // Its deadlines are moot: the connections they watch are shutting down.
      timers_->Terminate(true);
      timers_.reset();
    }
    listenerContext_.reset();
    if (configuration_) {
      api->ConfigurationClose(configuration_);
      configuration_ = nullptr;
    }
    if (registration_) {
      api->RegistrationShutdown(registration_, QUIC_REGISTRATION_SHUTDOWN_FLAG_NONE, 0);
      api->RegistrationClose(registration_);  // returns at once; open connections live on
      registration_ = nullptr;
    }
    TLOG.Debug("Terminated.");
  }

  const Admission::Ptr admission_;
  const int firstStreamTimeoutMs_;
  std::mutex mutex_;
  Core::WorkLoop::Ptr timers_;
  std::shared_ptr<AcceptState> state_;
  std::unique_ptr<std::shared_ptr<AcceptState>> listenerContext_;
  HQUIC registration_ = nullptr;
  HQUIC configuration_ = nullptr;
  HQUIC listener_ = nullptr;
};

// ---- Connector ----------------------------------------------------------------------------

// One connection attempt, shared by the worker and the connection's handler.
struct Attempt {
  Attempt() { Core::Semaphore::Create(event); }
  ~Attempt() { Core::Semaphore::Destroy(event); }
  Core::Semaphore::Handle event = nullptr;
  std::atomic<int> state{0};  // 0 connecting, 1 connected, 2 shut down, 3 terminating
  std::mutex mutex;
  bool closed = false;  // the connection handle has been (or is being) closed
  bool owned = false;   // handed to the worker: its handler no longer closes it
  const QUIC_API_TABLE* api = nullptr;
};
using AttemptRef = std::shared_ptr<Attempt>;

// Closes the attempt's connection unless the other side (worker or handler) already does.
bool CloseOnce(Attempt& a, HQUIC connection, bool byHandler) {
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if (a.closed || (byHandler && a.owned)) return false;
    a.closed = true;
  }
  a.api->ConnectionClose(connection);
  return true;
}

QUIC_STATUS ConnectorConnectionHandler(HQUIC connection, void* context, QUIC_CONNECTION_EVENT* event) {
  auto* ref = static_cast<AttemptRef*>(context);
  Attempt& a = **ref;
  switch (event->Type) {
    case QUIC_CONNECTION_EVENT_CONNECTED: {
      int expected = 0;
      a.state.compare_exchange_strong(expected, 1);
      Core::Semaphore::Post(a.event);
      return QUIC_STATUS_SUCCESS;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT:
    case QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER: {
      int s = a.state.load();
      while (s < 2 && !a.state.compare_exchange_weak(s, 2)) {
      }
      Core::Semaphore::Post(a.event);
      return QUIC_STATUS_SUCCESS;
    }
    case QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE:
      if (!event->SHUTDOWN_COMPLETE.AppCloseInProgress && CloseOnce(a, connection, true)) delete ref;
      return QUIC_STATUS_SUCCESS;
    default:
      return QUIC_STATUS_SUCCESS;
  }
}

QUIC_STATUS ConnectorStreamHandler(HQUIC stream, void*, QUIC_STREAM_EVENT* event) {
  const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
  switch (event->Type) {
    case QUIC_STREAM_EVENT_PEER_SEND_ABORTED:
      api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT, 0);
      return QUIC_STATUS_SUCCESS;
    case QUIC_STREAM_EVENT_RECEIVE:
    case QUIC_STREAM_EVENT_PEER_SEND_SHUTDOWN:
      return QUIC_STATUS_NOT_SUPPORTED;  // kept by the layer for the transport's socket
    case QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE:
      // The stream belongs to the worker until OnConnect decided: it is closed with its
      // connection (a transport's handler learns of the shutdown when it is installed).
      return QUIC_STATUS_SUCCESS;
    default:
      return QUIC_STATUS_SUCCESS;
  }
}

class QuicConnectorImpl : public QuicConnector, public std::enable_shared_from_this<QuicConnectorImpl> {
 public:
  ~QuicConnectorImpl() override { Terminate(); }

  bool SetLocalEndpoint(const std::string& host, const std::string& port) override {
    std::lock_guard<std::mutex> lock(mutex_);
    localHost_ = host;
    localPort_ = port;
    return true;
  }

  bool Connect(const std::string& host, const std::string& port, OnConnect onConnect, long keepAliveMs,
               long timeoutMs) override {
    return Connect(Endpoints{{host, port}}, std::move(onConnect), keepAliveMs, timeoutMs);
  }

  bool Connect(const Endpoints& endpoints, OnConnect onConnect, long keepAliveMs, long timeoutMs) override {
    if (endpoints.empty()) {
      TLOG.Error("Bad arguments: no endpoints");
      return false;
    }
    if (!onConnect) {
      TLOG.Error("Bad arguments: no callback");
      return false;
    }
    const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
    if (!api) {
      TLOG.Error("QUIC is unavailable");
      return false;
    }
    HQUIC registration = nullptr, configuration = nullptr;
    QUIC_STATUS st = api->RegistrationOpen(&kQuicRegistrationConfig, &registration);
    if (QUIC_FAILED(st)) {
      TLOG.Error("RegistrationOpen failed: 0x%x", static_cast<unsigned>(st));
      return false;
    }
    const QUIC_SETTINGS settings = QuicConnectorSettings(keepAliveMs);
    st = api->ConfigurationOpen(registration, &kQuicAlpn, 1, &settings, sizeof settings, nullptr, &configuration);
    if (QUIC_FAILED(st)) {
      TLOG.Error("ConfigurationOpen failed, 0x%x!", static_cast<unsigned>(st));
      api->RegistrationClose(registration);
      return false;
    }
    QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_NONE,
                                      QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION,
                                      nullptr};
    st = api->ConfigurationLoadCredential(configuration, &credential);
    if (QUIC_FAILED(st)) {
      TLOG.Error("ConfigurationLoadCredential failed, 0x%x!", static_cast<unsigned>(st));
      api->ConfigurationClose(configuration);
      api->RegistrationClose(registration);
      return false;
    }
    {
      // Before the worker starts: it checks the flag for its first attempt.
      std::lock_guard<std::mutex> lock(mutex_);
      terminating_ = false;
    }
    auto self = shared_from_this();
    worker_.Start([self, endpoints, onConnect, timeoutMs, configuration, registration] {
      self->Worker(endpoints, onConnect, timeoutMs, registration, configuration);
    });
    return true;
  }

  void Terminate() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      terminating_ = true;
      if (current_) {  // wakes a waiting attempt
        current_->state.store(3);
        Core::Semaphore::Post(current_->event);
      }
    }
    worker_.Join();  // the worker closes its configuration and registration
  }

 private:
  void Worker(Endpoints endpoints, const OnConnect& onConnect, long timeoutMs, HQUIC registration,
              HQUIC configuration) {
    if (endpoints.empty()) {
      std::fprintf(stderr, "Assertion failed: false == endpoints.empty()\n");
      std::abort();
    }
    const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
    std::string address = "[0.0.0.0]:0";
    HQUIC connection = nullptr;
    AttemptRef* context = nullptr;
    while (!connection && !endpoints.empty() && !Terminating()) {
      const auto [host, port] = endpoints.front();
      endpoints.pop_front();
      address = "[" + host + "]:" + port;
      Core::SetThreadName("c:" + address);
      connection = DoConnect(host, port, timeoutMs, registration, configuration, context);
      if (!connection && !endpoints.empty() && !Terminating()) TLOG.Info("Going to retry another ep...");
    }
    HQUIC stream = nullptr;
    if (connection) {
      TLOG.Info("Connected to '%s'.", address.c_str());
      QUIC_STATUS st = api->StreamOpen(connection, QUIC_STREAM_OPEN_FLAG_NONE, ConnectorStreamHandler, nullptr, &stream);
      if (QUIC_FAILED(st)) {
        TLOG.Error("StreamOpen failed, 0x%x!", static_cast<unsigned>(st));
        stream = nullptr;
      } else if (QUIC_FAILED(st = api->StreamStart(stream, QUIC_STREAM_START_FLAG_IMMEDIATE))) {
        TLOG.Error("StreamStart failed, 0x%x!", static_cast<unsigned>(st));
        api->StreamClose(stream);
        stream = nullptr;
      }
      if (!stream) {
        api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
        api->ConnectionClose(connection);
        delete context;
        connection = nullptr;
      }
    }
    const bool kept = onConnect(connection, stream, address);
    if (connection && !kept) {
      api->StreamShutdown(stream, QUIC_STREAM_SHUTDOWN_FLAG_ABORT | QUIC_STREAM_SHUTDOWN_FLAG_IMMEDIATE, 0);
      api->ConnectionShutdown(connection, QUIC_CONNECTION_SHUTDOWN_FLAG_NONE, 0);
      api->ConnectionClose(connection);  // the worker owns it: its handler does not close it
    }
    if (connection) delete context;  // closed, or the transport's handlers replaced ours
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current_.reset();
    }
    // Connections made under them live on (the layer keeps what they need).
    api->ConfigurationClose(configuration);
    api->RegistrationClose(registration);
  }

  bool Terminating() {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminating_;
  }

  HQUIC DoConnect(const std::string& host, const std::string& port, long timeoutMs, HQUIC registration,
                  HQUIC configuration, AttemptRef*& context) {
    const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
    auto attempt = std::make_shared<Attempt>();
    attempt->api = api;
    auto* ref = new AttemptRef(attempt);
    HQUIC connection = nullptr;
    QUIC_STATUS st = api->ConnectionOpen(registration, ConnectorConnectionHandler, ref, &connection);
    if (QUIC_FAILED(st)) {
      TLOG.Error("ConnectionOpen failed, 0x%x!", static_cast<unsigned>(st));
      delete ref;
      return nullptr;
    }
    std::string localHost, localPort;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      localHost = localHost_;
      localPort = localPort_;
      current_ = attempt;
      if (terminating_) attempt->state.store(3);
    }
    if (!localHost.empty() || !localPort.empty()) {
      QUIC_ADDR local{};
      uint16_t lp = 0;
      ParsePort(localPort, lp);
      if (inet_pton(AF_INET, localHost.c_str(), &local.Ipv4.sin_addr) == 1) {
        local.Ipv4.sin_family = AF_INET;
        local.Ipv4.sin_port = htons(lp);
        api->SetParam(connection, QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof local, &local);
      } else if (inet_pton(AF_INET6, localHost.c_str(), &local.Ipv6.sin6_addr) == 1) {
        local.Ipv6.sin6_family = AF_INET6;
        local.Ipv6.sin6_port = htons(lp);
        api->SetParam(connection, QUIC_PARAM_CONN_LOCAL_ADDRESS, sizeof local, &local);
      }
    }
    const uint8_t enable = 1;
    api->SetParam(connection, QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED, sizeof enable, &enable);
    uint16_t portNumber = 0;
    if (attempt->state.load() == 3) {
      TLOG.Error("ConnectionStart aborted");
    } else if (!ParsePort(port, portNumber)) {
      TLOG.Error("Bad port '%s'", port.c_str());
    } else if (QUIC_FAILED(st = api->ConnectionStart(connection, configuration, QUIC_ADDRESS_FAMILY_UNSPEC,
                                                        host.c_str(), portNumber))) {
      TLOG.Error("ConnectionStart failed, 0x%x!", static_cast<unsigned>(st));
    } else if (Core::Semaphore::TimedWait(attempt->event, timeoutMs > 0 ? static_cast<uint64_t>(timeoutMs) : 0)) {
      if (attempt->state.load() == 1) {
        std::lock_guard<std::mutex> lock(attempt->mutex);
        if (!attempt->closed) {  // from here on the worker closes it when it must
          attempt->owned = true;
          context = ref;
          return connection;
        }
        return nullptr;  // shut down and closed by its handler meanwhile
      }
      TLOG.Error("ConnectionStart aborted");
    } else {
      TLOG.Error("ConnectionStart timed out");
    }
    if (CloseOnce(*attempt, connection, false)) delete ref;  // else its handler closes it
    return nullptr;
  }

  std::mutex mutex_;
  bool terminating_ = false;
  AttemptRef current_;
  std::string localHost_, localPort_;
  Core::WorkerThread worker_;
};

}  // namespace

QUIC_SETTINGS QuicAcceptorSettings() {
  QUIC_SETTINGS s{};
  s.IsSetFlags = QUIC_SETTING_IDLE_TIMEOUT | QUIC_SETTING_PEER_BIDI_STREAM_COUNT | QUIC_SETTING_PEER_UNIDI_STREAM_COUNT |
                 QUIC_SETTING_PACING_ENABLED;
  s.IdleTimeoutMs = kQuicIdleTimeoutMs;
  s.PeerBidiStreamCount = 1000;
  s.PeerUnidiStreamCount = 1000;
  s.PacingEnabled = 1;
  return s;
}

QUIC_SETTINGS QuicConnectorSettings(long keepAliveMs) {
  QUIC_SETTINGS s{};
  s.IsSetFlags = QUIC_SETTING_IDLE_TIMEOUT | QUIC_SETTING_PACING_ENABLED | QUIC_SETTING_KEEP_ALIVE_INTERVAL;
  s.IdleTimeoutMs = kQuicIdleTimeoutMs;
  s.PacingEnabled = 1;
  const bool inTime = keepAliveMs > 0 && keepAliveMs <= kQuicIdleTimeoutMs / 2;
  s.KeepAliveIntervalMs = static_cast<uint32_t>(inTime ? keepAliveMs : kQuicDefaultKeepAliveMs);
  return s;
}

QuicAcceptor::Ptr CreateQuicAcceptor(Admission::Ptr admission, int firstStreamTimeoutMs) {
  return std::make_shared<QuicAcceptorImpl>(std::move(admission), firstStreamTimeoutMs);
}

QuicConnector::Ptr CreateQuicConnector() { return std::make_shared<QuicConnectorImpl>(); }

}  // namespace tarvik::Net
