// The API table: registrations, configurations, listeners and connections; the table
// itself and the layer's own functions (quic.h).
#include "deps/quic/quic_internal.h"

namespace quic::detail {

// ---- API ---------------------------------------------------------------------------------

Engine* EngineOf(HQUIC h) {
  // Connections, listeners and registrations hold an engine directly and a stream goes through its
  // connection. Other kinds, such as a configuration, give null, and callers must handle that.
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
  // Handler and context are replaced together in one engine step, so no event meets a new handler
  // with the old context. A handle without an engine is changed directly on the calling thread.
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
        // The streams are gathered before any handler runs, because a handler may open or close
        // streams and so change the map being walked. Held data goes out first, then the streams'
        // shutdown events, and the connection's own completion last.
        std::vector<Stream*> kept, ended;
        for (auto& [id, st] : c->streams) {
          if (!st->held.empty() || st->heldFin) kept.push_back(st);
          if (st->shutdownReported) ended.push_back(st);
        }
        for (Stream* st : kept) {
          // Checked before every delivery, since the handler called just before may have closed
          // the connection.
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

QUIC_STATUS SetParam(HQUIC h, uint32_t param, uint32_t length, const void* buffer) {
  if (!h || h->kind != Kind::kConnection) return QUIC_STATUS_INVALID_PARAMETER;
  auto* c = static_cast<Conn*>(h);
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  // The lambda writes st by reference and the result is returned right after, so this relies on
  // Run finishing the work before it returns.
  c->engine->Run([&] {
    switch (param) {
      case QUIC_PARAM_CONN_LOCAL_ADDRESS:
        // The length must at least cover the address family and must fit the union. The address is
        // accepted only before the start, because ConnectionStart is what reads it to bind the
        // socket.
        if (length < sizeof(sa_family_t) || length > sizeof(QUIC_ADDR) || c->state != Conn::kNew) {
          st = QUIC_STATUS_INVALID_PARAMETER;
          return;
        }
        c->localBind = {};
        std::memcpy(&c->localBind, buffer, length);
        c->hasLocalBind = true;
        return;
      case QUIC_PARAM_CONN_DATAGRAM_RECEIVE_ENABLED:
        // A wrong length and a late call get different codes. The call counts as late only when
        // the ngtcp2 connection exists and the state has left kNew.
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
      // The needed size is written back on failure too, so a caller can ask with length 0 and then
      // retry. With no remote address yet the answer is INVALID_STATE, whatever the buffer.
      if (*length < sizeof(QUIC_ADDR) || !buffer || c->remoteLength == 0) {
        *length = sizeof(QUIC_ADDR);
        st = c->remoteLength == 0 ? QUIC_STATUS_INVALID_STATE : QUIC_STATUS_INVALID_PARAMETER;
        return;
      }
      // Goes through a zeroed local: a stored address shorter than QUIC_ADDR then leaves zeros in
      // the rest of the caller's buffer instead of stray bytes.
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
    // Works as a size query as well: for a 900-byte certificate, length 0 returns
    // INVALID_PARAMETER with length set to 900, and a second call with that much room copies it.
    // Without a peer certificate the call succeeds with length 0, even for a null buffer.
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
  // Started before the registration is allocated, so a failure has no handle to undo and leaves
  // the caller's pointer untouched.
  if (!engine->Start()) return QUIC_STATUS_INTERNAL_ERROR;
  auto* r = new Registration();
  r->engine = std::move(engine);
  *registration = r;
  return QUIC_STATUS_SUCCESS;
}

void RegistrationClose(HQUIC h) {
  if (!h || h->kind != Kind::kRegistration) return;
  auto* r = static_cast<Registration*>(h);
  // This copy must be taken before the delete, which drops the registration's own reference. The
  // posted closure then holds the engine until the flag is set.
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
    // Only the socket's link to its listener is cut. The listener keeps its socket, so a later
    // ListenerStart on it still returns INVALID_STATE.
    for (auto& [fd, udp] : engine->udps) udp->listener = nullptr;
  });
}

QUIC_STATUS ConfigurationOpen(HQUIC registration, const QUIC_BUFFER* alpns, uint32_t alpnCount,
                              const QUIC_SETTINGS* settings, uint32_t settingsSize, void*, HQUIC* configuration) {
  // Exactly one non-empty ALPN is accepted, and a settings structure must have the size this code
  // was built with. Null settings leave the defaults in place.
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
  // Deletes just the handle. The Config is shared, so connections that took it in ConnectionStart
  // or ConnectionSetConfiguration keep using it.
  if (h && h->kind == Kind::kConfiguration) delete static_cast<ConfigHandle*>(h);
}

QUIC_STATUS ConfigurationLoadCredential(HQUIC h, const QUIC_CREDENTIAL_CONFIG* credential) {
  if (!h || h->kind != Kind::kConfiguration || !credential) return QUIC_STATUS_INVALID_PARAMETER;
  Config& c = *static_cast<ConfigHandle*>(h)->config;
  // Credentials load once per configuration; a second call after a success is refused, so
  // connections sharing the Config do not see its credentials change.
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
  // Set last, after every check has passed: ConnectionStart and ConnectionSetConfiguration refuse
  // a configuration without it.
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
  // Listeners and connections are counted together, and the event thread does not end while any
  // remain. ListenerClose takes this one back.
  l->engine->Run([&] { ++l->engine->objects; });
  *listener = l;
  return QUIC_STATUS_SUCCESS;
}

void ListenerClose(HQUIC h) {
  if (!h || h->kind != Kind::kListener) return;
  auto* l = static_cast<Listener*>(h);
  // Copied so that the engine outlives the listener, whose own reference may be the last one left
  // after RegistrationClose.
  auto engine = l->engine;
  engine->Run([&] {
    l->closed = true;
    // The socket may already have lost its listener through RegistrationShutdown, so the link is
    // cleared only if it still points here. It has to go before the listener does, or later
    // datagrams would reach a dead pointer.
    if (l->udp && l->udp->listener == l) l->udp->listener = nullptr;
    l->udp.reset();  // connections accepted on it keep the socket
    --engine->objects;
    Bury(*engine, l);
  });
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
    // Only an explicit AF_INET address gets an IPv4 socket. A null address, an unspecified family
    // and IPv6 all lead to the dual-stack socket below.
    const bool v4 = address && address->si_family == AF_INET;
    auto udp = OpenUdp(*l->engine, v4 ? AF_INET : AF_INET6, false, st);
    if (!udp) return;
    // The packet-info options make the kernel report which local address each datagram arrived on,
    // which a socket bound to a wildcard address could not tell otherwise.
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
      // Starts from the wildcard address with port 0, so a null address lets the system choose the
      // port. An IPv6 address replaces the whole structure; an unspecified family with port 4433
      // listens on port 4433 of every local address.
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
    // Linked only after bind and Register have succeeded. A failed start leaves l->udp empty, so
    // the listener can be started again, for example with another port after ADDRESS_IN_USE.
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
  // The count and the set entry are made in one engine step, before the caller receives the
  // handle.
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
    // Tested inside the job, since the connection may close or shut down between the call and its
    // turn. A repeated shutdown therefore does nothing.
    if (c->closed || c->state == Conn::kShutdown) return;
    // A connection still in kNew has no handshake to end, so it goes straight to kShutdown and
    // reports completion to its handler.
    if (c->state == Conn::kNew) {
      c->state = Conn::kShutdown;
      QUIC_CONNECTION_EVENT ev{};
      ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
      FireConn(c, ev);
      return;
    }
    // The caller's error code travels as an application error, not a transport one. With the
    // silent flag Shutdown gets null in place of this close error.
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
  // Only a loaded server configuration passes here; ConnectionStart demands the opposite, a loaded
  // client one.
  if (!config->loaded || config->client) return QUIC_STATUS_INVALID_STATE;
  QUIC_STATUS st = QUIC_STATUS_SUCCESS;
  c->engine->Run([&] {
    // Applies to accepted connections and only once, so the configuration cannot change under a
    // handshake that is using it.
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
  // The name is resolved before entering the engine, because getaddrinfo can block for a long time
  // and would hold up the engine's other connections. Only the first address returned is tried.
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
    // The requested local address is used only if it converts and its family matches the peer's.
    // An IPv6 bind with an IPv4 peer is passed over without an error, and connect then picks the
    // local address.
    if (c->hasLocalBind && ToSockaddr(c->localBind, bind, bindLength) && bind.ss_family == remote.ss_family) {
      int on = 1;
      ::setsockopt(udp->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      if (::bind(udp->fd, reinterpret_cast<sockaddr*>(&bind), bindLength) != 0) {
        st = errno == EADDRINUSE ? QUIC_STATUS_ADDRESS_IN_USE : QUIC_STATUS_INTERNAL_ERROR;
        return;
      }
    }
    // Connecting a UDP socket sends nothing; it fixes the peer and makes the kernel choose a local
    // address. The path built below needs that address, so c->local is copied from the socket only
    // after this.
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
    // Both connection ids are random. The destination id is a placeholder chosen by the client,
    // which the server's own id replaces during the handshake.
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
    // Both the flag and a non-zero interval are needed. ngtcp2 counts in nanoseconds, so 15000 ms
    // becomes 15,000,000,000.
    const QUIC_SETTINGS& qs = config->settings;
    if ((qs.IsSetFlags & QUIC_SETTING_KEEP_ALIVE_INTERVAL) && qs.KeepAliveIntervalMs > 0)
      ngtcp2_conn_set_keep_alive_timeout(c->qc, qs.KeepAliveIntervalMs * NGTCP2_MILLISECONDS);
    // The state moves on only once ngtcp2 and TLS are set up. Writing here sends the first
    // handshake packet without waiting for another event.
    c->state = Conn::kHandshaking;
    e.dirty.insert(c);
    Write(c);
  });
  return st;
}

// Filled by position, so the order must follow the fields of QUIC_API_TABLE and not the order of
// the definitions above: ConnectionStart comes before ConnectionSetConfiguration here.
const QUIC_API_TABLE kTable = {
    SetCallbackHandler,  SetParam,           GetParam,          RegistrationOpen,           RegistrationClose,
    RegistrationShutdown, ConfigurationOpen, ConfigurationClose, ConfigurationLoadCredential, ListenerOpen,
    ListenerClose,       ListenerStart,      ConnectionOpen,    ConnectionClose,            ConnectionShutdown,
    ConnectionStart,     ConnectionSetConfiguration, StreamOpen, StreamClose,               StreamStart,
    StreamShutdown,      StreamSend,         StreamReceiveComplete,
};

}  // namespace quic::detail

QUIC_STATUS MsQuicOpenVersion(uint32_t version, const QUIC_API_TABLE** table) {
  if (!table) return QUIC_STATUS_INVALID_PARAMETER;
  *table = nullptr;
  // Only version 2 is served. The output was cleared first, so each later refusal leaves the
  // caller with a null table.
  if (version != 2) return QUIC_STATUS_NOT_SUPPORTED;
  // Returns null when the GnuTLS library loaded at run time is older than 3.7.2, whatever headers
  // the build used.
  if (gnutls_check_version("3.7.2") == nullptr) return QUIC_STATUS_NOT_SUPPORTED;
  *table = &quic::detail::kTable;
  return QUIC_STATUS_SUCCESS;
}

namespace quic {

using namespace detail;

void SetLogHandler(LogHandler handler) { logHandler.store(handler); }

// Relaxed is enough for a lone counter: the value is only read and orders no other memory.
uint64_t RefusedSends() { return refusedSends.load(std::memory_order_relaxed); }

// Feeds one datagram through the normal receive path as if it had come from the given address. A
// listener that was not started, or a connection without a socket, has nothing to receive on and
// gives INVALID_STATE.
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
    // Sends the replies before returning. Each entry is removed before its Write, and the set is
    // read afresh from its start each time, because writing or flushing may add connections to it
    // or remove them.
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

