#pragma once
// QUIC acceptor and connector: they produce a connection and one bidirectional stream of
// it, which the callback turns into a transport (CreateQuicTransport) and keeps (true) or
// has dropped (false: the stream is aborted and the connection shut down).
//
// Acceptor: listens on a UDP port of every local address of both families with the ALPN
// "vn2quic" and the node certificate of a TLS context. The first bidirectional stream the
// peer opens on a connection goes to OnAccept, with the endpoint text "..."; further streams
// are aborted. OnAccept runs on the QUIC layer's event thread and must return quickly.
// Each new connection first asks the acceptor's admission (Admission.h) for a place, with
// the peer's address as its source: past the limits it is refused at once. The place is
// silent until the peer opens its stream (a newer connection may take it: the connection
// is then shut down), and a connection that completed its TLS handshake but opens no
// stream within the first-stream time is shut down. OnAccept holds the place until it
// returns; OnAcceptPlace hands it over, for a callee whose own handshake goes on after it
// returned. One extra thread per launched acceptor, "quic:accept", runs the deadlines.
// Terminate (any thread) stops listening, shuts down connections not yet handed over and
// returns at once; no handler runs on the acceptor after it, so the acceptor may then go.
//
// Connector: one worker thread per Connect, named "c:[" host "]:" port per endpoint, tries
// the endpoints in order, each bounded by the time-out, opens a stream on the first
// connection made and calls OnConnect on that thread: (connection, stream, "[" host "]:"
// port) or null handles with the last endpoint when none succeeded. Terminate (any thread)
// ends a waiting attempt at once, skips the endpoints left (OnConnect still runs, once, with
// null handles), joins the worker unless called on it, and returns without waiting for
// connections handed over.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "deps/quic/quic.h"
#include "hubmodule/shared/common/Net/Admission.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace tarvik::Net {

// A connection that hears nothing from its peer for this long is closed by the QUIC layer,
// so a path that died (a pulled link, a peer gone) ends its transport and the session moves
// to another channel of its group: about when TCP's keep-alive gives up a dead peer, and
// never before a connection attempt's own time-out (the idle timer runs during the
// handshake too). The dialling side keeps a quiet connection alive with pings well inside
// it: at the caller's interval, or every kQuicDefaultKeepAliveMs when the caller gave none
// or one that would not arrive in time.
constexpr long kQuicIdleTimeoutMs = 20000;
constexpr long kQuicDefaultKeepAliveMs = 1000;

// The QUIC settings each side applies (only the fields named in IsSetFlags count).
QUIC_SETTINGS QuicAcceptorSettings();
QUIC_SETTINGS QuicConnectorSettings(long keepAliveMs);

class QuicAcceptor {
 public:
  using Ptr = std::shared_ptr<QuicAcceptor>;
  // (connection, stream, endpoint text); true: the callee owns both handles.
  using OnAccept = std::function<bool(HQUIC connection, HQUIC stream, const std::string& endpoint)>;
  // The same with the connection's place, which the callee keeps as long as it needs.
  using OnAcceptPlace =
      std::function<bool(HQUIC connection, HQUIC stream, const std::string& endpoint, Admission::Ticket place)>;

  virtual ~QuicAcceptor() = default;
  // Listens on the port (the host is not used); a second Launch terminates the first. False
  // on failure, logged at "ERR" with the failing call.
  virtual bool Launch(const tarvik::SSL::Context& context, OnAccept onAccept, const std::string& port,
                      const std::string& host) = 0;
  virtual bool Launch(const tarvik::SSL::Context& context, OnAcceptPlace onAccept, const std::string& port,
                      const std::string& host) = 0;
  virtual void Terminate() = 0;
};

// Listeners that serve one port share one admission; without one, the acceptor has its own
// of the default limits. firstStreamTimeoutMs: how long a connection may go without a
// stream after its TLS handshake.
QuicAcceptor::Ptr CreateQuicAcceptor(Admission::Ptr admission = nullptr,
                                     int firstStreamTimeoutMs = kAcceptedFirstBytesTimeoutMs);

class QuicConnector {
 public:
  using Ptr = std::shared_ptr<QuicConnector>;
  // (connection or null, stream or null, "[" host "]:" port); true: the callee owns both.
  using OnConnect = std::function<bool(HQUIC connection, HQUIC stream, const std::string& address)>;
  using Endpoints = std::deque<std::pair<std::string, std::string>>;  // (host, port)

  virtual ~QuicConnector() = default;
  // The numeric local address and port later connections bind to (with SO_REUSEADDR, so a
  // port just used by a hole puncher can be taken over). A host that is not a numeric
  // address leaves connections unbound. Always true.
  virtual bool SetLocalEndpoint(const std::string& host, const std::string& port) = 0;
  virtual bool Connect(const std::string& host, const std::string& port, OnConnect onConnect, long keepAliveMs,
                       long timeoutMs) = 0;
  // Starts the worker and returns once it runs; false for no endpoints, an empty callback or
  // a failing QUIC call (logged at "ERR").
  virtual bool Connect(const Endpoints& endpoints, OnConnect onConnect, long keepAliveMs, long timeoutMs) = 0;
  virtual void Terminate() = 0;
};

QuicConnector::Ptr CreateQuicConnector();

}  // namespace tarvik::Net
