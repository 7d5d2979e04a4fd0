// The engine's event thread: datagrams read and routed to their connections (new ones
// accepted by a listener within its half-open bounds), posted jobs, timers and clean-up.
#include "deps/quic/quic_internal.h"

namespace quic::detail {

// ---- receiving ---------------------------------------------------------------------------

void Feed(Engine& e, Conn* c, const ngtcp2_path& path, const uint8_t* data, size_t length) {
  if (c->closed || !c->qc || c->state == Conn::kShutdown) return;
  ngtcp2_pkt_info pi{};
  const size_t before = c->deferred.size();  // events of earlier packets, still to run
  const int rv = ngtcp2_conn_read_pkt(c->qc, &path, &pi, data, length, NowNs());
  if (rv != 0) {  // this packet's events are dropped, the earlier ones run
    c->deferred.resize(before);
    ShutdownFromLibError(c, rv);
    return;
  }
  // Its events run once the batch of datagrams has been read (after Write): received
  // bytes of many packets reach the handler together.
  e.dirty.insert(c);
}

// The source a half-open connection counts against: an IPv4 address (also one mapped into
// IPv6) or an IPv6 /64, which one host commonly has whole.
std::string SourceKey(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const in_addr& v4 = reinterpret_cast<const sockaddr_in*>(a)->sin_addr;
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::string(reinterpret_cast<const char*>(v6.s6_addr) + 12, 4);
  return std::string(reinterpret_cast<const char*>(v6.s6_addr), 8);
}

// Counts an Initial dropped for a full table or a busy source; one line tells of them at
// most every 10 s (a flood is not to flood the log).
void NoteDropped(Listener* l, const Udp& udp, size_t fromSource) {
  ++l->dropped;
  const uint64_t now = NowNs();
  if (now < l->nextDropLogNs) return;
  l->nextDropLogNs = now + 10 * NGTCP2_SECONDS;
  LogLine("Dropped %llu Initial(s) of new connections: %zu half-open (at most %zu), %zu from the last one's "
          "source (at most %zu)",
          static_cast<unsigned long long>(l->dropped), udp.handshaking, quic::kMaxHandshaking, fromSource,
          quic::kMaxHandshakingPerSource);
  l->dropped = 0;
}

// Answers an Initial with a Retry whose token binds the client's address, the Initial's
// destination connection id and the new one chosen here; no state is kept.
void SendRetry(const Listener* l, Udp& udp, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  Random(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenLength =
      ngtcp2_crypto_generate_retry_token(token, l->retrySecret, sizeof l->retrySecret, hd.version, path.remote.addr,
                                         path.remote.addrlen, &scid, &hd.dcid, NowNs());
  if (tokenLength < 0) return;
  uint8_t packet[kMaxPacket];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(packet, sizeof packet, hd.version, &hd.scid, &scid, &hd.dcid,
                                                   token, static_cast<size_t>(tokenLength));
  if (n > 0) SendDatagrams(udp, path, packet, static_cast<size_t>(n), 0);
}

// A Retry token that is forged, expired or from another address: the client learns at
// once (a short packet, no state kept) instead of waiting out its attempt.
void RefuseToken(Udp& udp, const ngtcp2_path& path, const ngtcp2_pkt_hd& hd) {
  uint8_t packet[kMaxPacket];
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(packet, sizeof packet, hd.version, &hd.scid, &hd.dcid,
                                                              NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) SendDatagrams(udp, path, packet, static_cast<size_t>(n), 0);
}

void Accept(Engine& e, const std::shared_ptr<Udp>& udp, const ngtcp2_path& path, const uint8_t* data,
            size_t length) {
  Listener* l = udp->listener;
  if (!l || l->closed || e.registrationClosed) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data, length) != 0) return;
  // Bounds first: a dropped Initial costs nothing, not even a Retry.
  const std::string source = SourceKey(path.remote.addr);
  const auto busy = udp->handshakingBySource.find(source);
  const size_t fromSource = busy == udp->handshakingBySource.end() ? 0 : busy->second;
  if (udp->handshaking >= quic::kMaxHandshaking || fromSource >= quic::kMaxHandshakingPerSource) {
    NoteDropped(l, *udp, fromSource);
    return;
  }
  // A valid Retry token proves the client receives at its address; without one, a table
  // more than half full asks for it. Tokens of another kind are ignored.
  ngtcp2_cid odcid{};
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, l->retrySecret, sizeof l->retrySecret,
                                         hd.version, path.remote.addr, path.remote.addrlen, &hd.dcid,
                                         quic::kRetryTokenLifetimeMs * NGTCP2_MILLISECONDS, NowNs()) != 0) {
      RefuseToken(*udp, path, hd);
      return;
    }
    validated = true;
  } else if (udp->handshaking > quic::kRetryAbove) {
    SendRetry(l, *udp, path, hd);
    return;
  }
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
  if (validated) {  // the client's first Initial went to odcid; this one to our Retry's id
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;  // its address counts as validated
  } else {
    params.original_dcid = hd.dcid;
  }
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
  c->source = source;
  ++udp->handshakingBySource[source];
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

}  // namespace quic::detail
