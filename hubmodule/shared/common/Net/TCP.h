#pragma once
// TCP acceptor and connector. Both run their blocking calls on threads of their own and
// hand over a plain connected descriptor (TCP_NODELAY, keep-alive after 10 s idle every
// 1 s with 9 probes) that the callback owns from then on and must close.
//
// Acceptor: one accept thread per launched acceptor, named "accept:" host ":" port; it only
// accepts and never waits for a callback. Each accepted connection first asks the
// acceptor's admission (Admission.h) for a place: past its limits the connection is closed
// at once (one log line now and then tells how many were). An admitted connection is
// completed (options) on a short-lived detached thread that then calls OnAccept and holds
// the place until OnAccept returns, so OnAccept (a handshake, typically) may run
// concurrently for connections arriving together, never for more of them than the
// admission allows. OnAcceptPlace instead hands the place over, for a callee whose
// handshake goes on after it returned: the place then holds until the callee lets it go.
// The completion threads keep the acceptor alive until OnAccept returned. Out of
// descriptors, the accept thread waits a short while before it tries again.
//
// Connector: one worker thread per Connect, named "c:[" host "]:" port for each endpoint;
// OnConnect runs on it. Endpoints are tried in order, directly and/or through the proxy of
// the settings by the mode:
//   0 (and any other value): through the proxy when it is enabled, else directly
//   1: directly; when that fails and the proxy is enabled, through the proxy
//   2: directly only
// A connection attempt is bounded by the connect time-out (a non-blocking connect and
// poll, no watchdog thread), a proxy handshake by the proxy time-out.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hubmodule/shared/common/Net/Admission.h"

namespace tarvik::Net {

class TCPAcceptor {
 public:
  using Ptr = std::shared_ptr<TCPAcceptor>;
  // (socket, peer "[" address "]:" port); the callee owns the socket.
  using OnAccept = std::function<void(int socket, const std::string& peer)>;
  // The same with the connection's place, which the callee keeps as long as it needs.
  using OnAcceptPlace = std::function<void(int socket, const std::string& peer, Admission::Ticket place)>;

  virtual ~TCPAcceptor() = default;
  // Listens on host:port ("0.0.0.0", "::0", ...; an IPv6 listener is IPv6-only so that it
  // can share the port with an IPv4 one) and returns once the accept thread runs. A second
  // Launch first terminates the first listener. False on failure (nothing listens then).
  virtual bool Launch(OnAccept onAccept, const std::string& port, const std::string& host, bool reuse) = 0;
  virtual bool Launch(OnAcceptPlace onAccept, const std::string& port, const std::string& host, bool reuse) = 0;
  // Stops listening and joins the accept thread (unless called on it). Any thread.
  virtual void Terminate() = 0;
  // The port actually bound (useful after listening on port "0"); "" when not listening.
  virtual std::string GetBoundPort() = 0;
  // How often accept found no descriptor or memory free and paused before trying again
  // (since creation). Any thread.
  virtual uint64_t GetResourceRetries() = 0;
};

// The admission limits the connections whose OnAccept runs; listeners that serve one
// port share one. Without one, the acceptor has its own of the default limits.
TCPAcceptor::Ptr CreateTCPAcceptor(Admission::Ptr admission = nullptr);

// Waits at most timeoutMs for the first bytes of an accepted connection whose peer speaks
// first, its place marked silent meanwhile (a full admission may shut the connection down
// for a newer one). True when bytes came and the place still counts; the socket stays the
// caller's either way. The calling thread blocks.
bool AwaitFirstBytes(int socket, const Admission::Ticket& place, int timeoutMs);

class TCPConnector {
 public:
  using Ptr = std::shared_ptr<TCPConnector>;
  using Endpoints = std::deque<std::pair<std::string, std::string>>;  // (host, port)
  // (socket or 0, "[" host "]:" port [":" local port]); the callee owns the socket.
  using OnConnect = std::function<void(int socket, const std::string& address)>;

  static constexpr int kConnectTimeoutMs = 30000;

  virtual ~TCPConnector() = default;
  virtual bool Connect(const std::string& host, const std::string& port, OnConnect onConnect) = 0;
  // Starts the worker; false (no thread) for no endpoints or an empty callback.
  virtual bool Connect(const Endpoints& endpoints, OnConnect onConnect) = 0;
  // Ends the attempt under way at once (a connect or proxy handshake in progress fails, the
  // endpoints left are skipped; OnConnect still runs, once, with 0) and joins the worker
  // unless called on it. Any thread.
  virtual void Terminate() = 0;
  // Time-outs of later attempts: connect (default 30 s) and proxy handshake (default 10 s).
  virtual void SetTimeouts(int connectMs, int proxyMs) = 0;
};

// Reads the proxy settings once.
TCPConnector::Ptr CreateTCPConnector(int mode);

}  // namespace tarvik::Net
