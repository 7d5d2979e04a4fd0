// One connection on the event thread: packets written, shutdown, the ngtcp2 callbacks and
// the TLS session.
#include "deps/quic/quic_internal.h"

namespace quic::detail {

// Sums, over the streams, the bytes handed to ngtcp2 but not yet acknowledged. StreamCloseCb sets
// both offsets of an ended stream to the same value, so a reset stream adds 0 here rather than
// counting as outstanding for good.
uint64_t Unacked(Conn* c) {
  uint64_t n = 0;
  for (auto& [id, s] : c->streams) n += s->writeOffset - s->ackedOffset;
  return n;
}

// Writes packets until ngtcp2 has nothing more to send, the send quantum is used up or an error
// ends the connection. Each pass offers ngtcp2 one stream's data, or none; packets gather in batch
// and leave through flush. A connection that has not started or is already shut down writes
// nothing.
void Write(Conn* c) {
  if (!c->qc || c->state == Conn::kShutdown || c->state == Conn::kNew) return;
  const uint64_t ts = NowNs();
  // With nothing outstanding the progress clock restarts, so quiet time before a send is not
  // counted as time spent waiting for an acknowledgement. Otherwise only AckedCb moves it in this
  // code.
  if (Unacked(c) == 0) c->ackProgressNs = ts;
  // Packets of equal size go out together (UDP GSO): batch holds them back to back.
  static thread_local uint8_t batch[kBatchBytes];
  size_t used = 0, segment = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  auto flush = [&](size_t upTo) {
    if (upTo > 0) SendDatagrams(*c->udp, ps.path, batch, upTo, segment);
    used = 0;
    segment = 0;
  };
  // Streams that cannot send during this call. The set starts empty each time, so a stream blocked
  // now is tried again on the next Write.
  std::set<int64_t> blocked;
  // Capped at kMaxPacket because that is the room the flush condition below keeps free at the end
  // of the batch.
  const size_t max = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c->qc), kMaxPacket);
  const size_t quantum = ngtcp2_conn_get_send_quantum(c->qc);
  size_t sent = 0;
  for (int guard = 0; guard < 100000; ++guard) {
    Stream* s = nullptr;
    // The first stream in map order that has data keeps its turn until it runs dry or is blocked.
    // With none left, the call below passes stream id -1, which lets ngtcp2 finish a packet it was
    // still filling and send acknowledgements and other control frames.
    for (auto& [id, st] : c->streams)
      if (HasData(st) && !blocked.count(id)) {
        s = st;
        break;
      }
    ngtcp2_vec iov[16];
    int iovcnt = 0;
    // MORE lets ngtcp2 keep a packet open for data of further streams; it then answers
    // NGTCP2_ERR_WRITE_MORE instead of a size.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      uint64_t off = s->writeOffset;
      for (auto& ch : s->buffer) {
        if (iovcnt == 16) break;
        const uint64_t end = ch.offset + ch.data.size();
        // Chunks stay in the buffer until acknowledged, so those already written are skipped. With
        // writeOffset 150 and chunks 0-100 and 100-200, the first is passed over and the second is
        // offered from its byte 50.
        if (end <= off) continue;
        const size_t skip = static_cast<size_t>(off - ch.offset);
        iov[iovcnt++] = ngtcp2_vec{ch.data.data() + skip, ch.data.size() - skip};
        off = end;
      }
      // FIN goes along only when the gathered pieces reach the end of the stream. If more than 16
      // chunks are waiting, off stops short of endOffset and the FIN is left for a later pass.
      if (s->finQueued && off == s->endOffset) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when the packet took no frame of this stream; 0 is a real result, as for a FIN
    // without data.
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info pi{};
    uint8_t* packet = batch + used;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c->qc, &ps.path, &pi, packet, max, &written,
                                                     flags, s ? s->id : -1, iov, iovcnt, ts);
    // Must come before the check of n: ngtcp2 has taken these bytes even when it returns
    // NGTCP2_ERR_WRITE_MORE, and offering them again would send them twice.
    if (s && written >= 0) {
      s->writeOffset += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->writeOffset == s->endOffset) s->finWritten = true;
    }
    if (n < 0) {
      // The packet is still open. Since used has not moved, the next pass hands ngtcp2 the same
      // buffer position, as it requires to go on filling it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      // These errors concern one stream only, so it is set aside and the connection goes on with
      // the others.
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        blocked.insert(s->id);
        continue;
      }
      // Packets finished before the error still go out, ahead of the CONNECTION_CLOSE that
      // Shutdown writes.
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
      // The new packet lies right behind the batch, at offset before. It is moved to the front
      // only after the flush, as the move overwrites packets that must have been sent by then.
      const size_t before = used;
      flush(before);
      std::memmove(batch, batch + before, size);
      segment = used = size;
    }
    // In a GSO batch only the last packet may be shorter. With a segment of 1200, packets of 1200,
    // 1200 and 700 leave together as 3100 bytes, and the 700 closes the batch. It also closes when
    // another full packet might not fit, at the packet limit, or when the quantum is reached.
    if (size < segment || used + kMaxPacket > sizeof batch || used / segment >= kBatchPackets || sent >= quantum)
      flush(used);
    if (sent >= quantum) break;
  }
  flush(used);
  // Pacing computes the next allowed send time from this, so it comes after the whole burst.
  ngtcp2_conn_update_pkt_tx_time(c->qc, ts);
}

// ---- shutdown ----------------------------------------------------------------------------

// The connection is no longer half-open (its handshake completed, or it ended).
void LeaveHandshaking(Conn* c) {
  // The flag makes repeated calls harmless: a connection leaves at handshake completion and comes
  // through here again from Unroute, yet is subtracted once.
  if (!c->countedHandshaking) return;
  c->countedHandshaking = false;
  Udp& u = *c->udp;
  --u.handshaking;
  auto it = u.handshakingBySource.find(c->source);
  // A source's entry goes when its count reaches 0, so the map holds only sources with half-open
  // connections.
  if (it != u.handshakingBySource.end() && --it->second == 0) u.handshakingBySource.erase(it);
}

// Removes the connection's ids from its socket's routing table, so arriving packets no longer find
// it. A second call finds cids empty and changes nothing.
void Unroute(Conn* c) {
  if (!c->udp) return;
  for (auto& id : c->cids) {
    auto it = c->udp->routes.find(id);
    // An id may already be gone, since RemoveCidCb erases the route but leaves the id in cids, or
    // it may route to another connection, whose entry must stay.
    if (it != c->udp->routes.end() && it->second == c) c->udp->routes.erase(it);
  }
  c->cids.clear();
  LeaveHandshaking(c);
}

// Ends the connection: optionally sends CONNECTION_CLOSE, reports the shutdown to the
// streams and the connection. byApp: the application asked (no "initiated" event).
void Shutdown(Conn* c, bool byPeer, bool byApp, QUIC_STATUS status, uint64_t error,
              const ngtcp2_connection_close_error* send) {
  if (c->state == Conn::kShutdown) return;
  Flush(c);
  // Read before the state changes, because SHUTDOWN_COMPLETE reports whether the handshake had
  // finished.
  const bool handshakeDone = c->state == Conn::kConnected;
  // Set before any handler below runs, so a nested Shutdown returns at once and Write sends
  // nothing more.
  c->state = Conn::kShutdown;
  // In the closing period a close has already been sent, and in the draining period an endpoint
  // must not send at all.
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
  // Handlers called in the loop may close streams and so change the map; walking a copy keeps the
  // iteration valid.
  std::vector<Stream*> streams;
  for (auto& [id, s] : c->streams) streams.push_back(s);
  for (Stream* s : streams) {
    CancelSends(s);
    // StreamCloseCb uses the same flag, so a stream reports SHUTDOWN_COMPLETE at most once
    // whichever path comes first.
    if (s->shutdownReported) continue;
    s->shutdownReported = true;
    s->ended = true;
    QUIC_STREAM_EVENT ev{};
    ev.Type = QUIC_STREAM_EVENT_SHUTDOWN_COMPLETE;
    ev.SHUTDOWN_COMPLETE.ConnectionShutdown = 1;
    ev.SHUTDOWN_COMPLETE.AppCloseInProgress = c->appClosing;
    FireStream(s, ev);
  }
  // Comes after the streams' events, so the connection's SHUTDOWN_COMPLETE is the last event fired
  // here.
  QUIC_CONNECTION_EVENT ev{};
  ev.Type = QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE;
  ev.SHUTDOWN_COMPLETE.HandshakeCompleted = handshakeDone;
  ev.SHUTDOWN_COMPLETE.AppCloseInProgress = c->appClosing;
  FireConn(c, ev);
}

// Turns an error returned by ngtcp2 into a Shutdown with the matching status. A CONNECTION_CLOSE
// is sent only for the errors handled at the end; in the earlier cases the peer has closed already
// or the connection is to be dropped silently.
void ShutdownFromLibError(Conn* c, int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(c->qc, &ccerr);
    // The peer closed. An application code is reported as a shutdown by the peer; a transport
    // close counts as one by the transport, with QUIC_STATUS_ABORTED for code 0 and
    // QUIC_STATUS_PROTOCOL_ERROR for the others.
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
  // A TLS failure travels as 0x100 plus the alert number. When AlpnHook refuses a client, the
  // alert is 120 (no_application_protocol), so the peer sees error 0x178.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(c->qc), nullptr, 0);
    status = QUIC_STATUS_TLS_ERROR;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  Shutdown(c, false, false, status, ccerr.error_code, &ccerr);
}

// Closes for the application. The closed flags come first to silence handlers, then a running
// connection is shut down with application error 0, and last the routes, streams and queued work
// are dropped. A second call does nothing.
void CloseConn(Conn* c) {
  if (c->closed) return;
  c->closed = true;  // no handler of the connection or its streams runs from here on
  for (auto& [id, s] : c->streams) s->closed = true;
  // A connection that was never started has no peer to notify, and one already shut down has done
  // this before.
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
  // The queued functions hold plain pointers to the connection and its streams, so they must not
  // outlive this call.
  c->deferred.clear();
  e.conns.erase(c);
  e.dirty.erase(c);
  Bury(e, c);
  --e.objects;
}

// ---- ngtcp2 callbacks --------------------------------------------------------------------

Conn* Of(void* user) { return static_cast<Conn*>(user); }

void RandCb(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { Random(dest, length); }

// Gives ngtcp2 a fresh random connection id with its stateless reset token. The token is derived
// from the id and the engine's secret, so it can be computed again from the id alone.
int NewCidCb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
  Conn* c = Of(user);
  Random(cid->data, length);
  cid->datalen = length;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->engine->resetSecret, sizeof c->engine->resetSecret,
                                                  cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // Server connections share their listener's socket, so each new id must be routed before the
  // peer starts using it. The copy in cids lets Unroute find the entry at the end.
  if (c->server) {
    std::string key(reinterpret_cast<char*>(cid->data), length);
    c->udp->routes[key] = c;
    c->cids.push_back(key);
  }
  return 0;
}

// The peer retired this id. Only the route is erased; the key left in cids does no harm, as
// Unroute looks up each id before erasing.
int RemoveCidCb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn* c = Of(user);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  auto it = c->udp->routes.find(key);
  if (it != c->udp->routes.end() && it->second == c) c->udp->routes.erase(it);
  return 0;
}

// Runs inside an ngtcp2 call, like the callbacks below. Handlers may call back into the API, so
// events are not fired here but queued in deferred; state that later callbacks depend on changes
// at once.
int HandshakeCompletedCb(ngtcp2_conn*, void* user) {
  Conn* c = Of(user);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &alpn) != 0 ||
      std::string(reinterpret_cast<char*>(alpn.data), alpn.size) != c->config->alpn)
    return NGTCP2_ERR_CALLBACK_FAILURE;  // a server that ignored our protocol
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(c->tls, &count);
  // The first entry is the peer's own certificate, with any issuers after it. The bytes are
  // copied, so they do not depend on the TLS session.
  if (certs && count > 0) c->peerCertificate.assign(certs[0].data, certs[0].data + certs[0].size);
  c->state = Conn::kConnected;
  LeaveHandshaking(c);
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
  // Bit 0x2 of a QUIC stream id marks a one-way stream: id 3 gives 2 and is unidirectional, id 4
  // gives 0 and is bidirectional.
  s->unidirectional = (id & 0x2) != 0;
  c->streams[id] = s;
  // ngtcp2 passes this pointer to later callbacks as streamUser; a null there means that no Stream
  // is attached any more.
  ngtcp2_conn_set_stream_user_data(qc, id, s);
  // Queued before any delivery of the stream's data, so the application can install its handler
  // before the first RECEIVE.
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
    // Not taken: the piece stays at the front of held, and a later delivery offers it again at the
    // same offset.
    if (st == QUIC_STATUS_NOT_SUPPORTED && !s->closed) return;
    // Taken before pop_front, because bytes refers into the element that is removed.
    const size_t n = bytes.size();
    s->held.pop_front();
    // QUIC_STATUS_PENDING withholds the credit until StreamReceiveComplete. Otherwise both windows
    // reopen by n; an ended or closed stream needs no window of its own, but the connection's is
    // shared and would shrink for the other streams if these bytes were not returned.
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
  // The end is reported only after the held bytes have been taken. If the handler does not support
  // the event, heldFin stays set for the next delivery.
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
  // Bytes arrive in order; those that continue the last held piece join it, so a batch of
  // packets reaches the handler as one event.
  if (length > 0) {
    auto& held = s->held;
    // With a held piece at offset 0 of 1000 bytes, data at offset 1000 satisfies 0 + 1000 == 1000
    // and is appended, giving one event of 2000 bytes.
    if (!held.empty() && held.back().first + held.back().second.size() == offset)
      held.back().second.insert(held.back().second.end(), data, data + length);
    else
      held.emplace_back(offset, std::vector<uint8_t>(data, data + length));
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->heldFin = true;
  // One queued delivery serves all data that arrives before it runs. It clears the flag before
  // delivering, so data arriving after that queues a new one.
  if (!s->deliveryQueued) {
    s->deliveryQueued = true;
    c->deferred.push_back([c, s] {
      s->deliveryQueued = false;
      DeliverHeld(c, s);
    });
  }
  return 0;
}

int AckedCb(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t length, void* user, void* streamUser) {
  Conn* c = Of(user);
  auto* s = static_cast<Stream*>(streamUser);
  if (!s) return 0;
  s->ackedOffset = std::max(s->ackedOffset, offset + length);
  // ngtcp2 does not copy stream data and reads it again for retransmission, so a chunk goes only
  // when acknowledged to its end. With chunks 0-100 and 100-200 and 150 bytes acknowledged, the
  // first is freed and the second stays whole.
  while (!s->buffer.empty() && s->buffer.front().offset + s->buffer.front().data.size() <= s->ackedOffset)
    s->buffer.pop_front();
  c->ackProgressNs = NowNs();
  MovePending(s);
  return 0;
}

// The stream has ended in both directions. Its bookkeeping is settled at once; cancelled sends and
// SHUTDOWN_COMPLETE follow from the queue, behind any delivery already waiting there.
// ConnectionShutdown stays 0, unlike in Shutdown, as only this stream ended.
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

// The peer gave up its sending side. Only the event is queued here; our own sending side is
// untouched.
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
  // Set at once rather than in the queued function, so the mark is in place before the waiting
  // sends are cancelled and the application is told.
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
  // ngtcp2's bytes are valid only during this callback and the event fires later, so the queued
  // function owns a copy.
  std::vector<uint8_t> copy(data, data + length);
  c->deferred.push_back([c, copy = std::move(copy)]() mutable {
    QUIC_BUFFER b{static_cast<uint32_t>(copy.size()), copy.data()};
    QUIC_CONNECTION_EVENT ev{};
    ev.Type = QUIC_CONNECTION_EVENT_DATAGRAM_RECEIVED;
    ev.DATAGRAM_RECEIVED.Buffer = &b;
    FireConn(c, ev);
  });
  return 0;
}

// Builds the table for one role: a server answers a client's Initial, while a client sends the
// first one and must handle a Retry. The crypto helpers do the key handling and feed the TLS
// session; the rest are the functions above.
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

// Fills ngtcp2's settings and the transport parameters announced to the peer. The connection's
// configuration must be set before, since limits are read from it; a field whose flag is not set
// gives 0.
void Parameters(Conn* c, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  const QUIC_SETTINGS& qs = c->config->settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  // Upper limits for window auto-tuning: the windows start at the smaller initial values below and
  // may grow up to these.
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
  // ngtcp2 counts in nanoseconds: 30000 ms becomes 30,000,000,000. A value of 0 means no idle
  // time-out.
  params.max_idle_timeout =
      (qs.IsSetFlags & QUIC_SETTING_IDLE_TIMEOUT) ? qs.IdleTimeoutMs * NGTCP2_MILLISECONDS : 0;
  // 0 tells the peer that DATAGRAM frames are not accepted, so the datagrams flag has to be set
  // before this runs.
  params.max_datagram_frame_size = c->datagrams ? 65535 : 0;
}

// Runs on a server after the ClientHello has been processed. An error here fails the handshake, so
// a client without our protocol never reaches HandshakeCompletedCb.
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

// Creates the TLS session and ties it to the ngtcp2 connection, which must exist already. On
// failure it returns false and leaves c->tls as it is, without freeing it.
bool SetupTls(Conn* c) {
  const unsigned flags = c->server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                   : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (gnutls_init(&c->tls, flags) != 0) return false;
  if (gnutls_priority_set_direct(c->tls, kPriority, nullptr) != 0) return false;
  if ((c->server ? ngtcp2_crypto_gnutls_configure_server_session(c->tls)
                 : ngtcp2_crypto_gnutls_configure_client_session(c->tls)) != 0)
    return false;
  // The ngtcp2 helpers expect a pointer to an ngtcp2_crypto_conn_ref here, and AlpnHook reaches
  // the Conn through it. The address lies inside the Conn, which must stay in place while the
  // session lives.
  gnutls_session_set_ptr(c->tls, &c->ref);
  if (gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, c->config->cred) != 0) return false;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(c->config->alpn.data()),
                      static_cast<unsigned>(c->config->alpn.size())};
  // Only the server can make the protocol mandatory here; a client checks the server's choice in
  // HandshakeCompletedCb.
  if (gnutls_alpn_set_protocols(c->tls, &alpn, 1, c->server ? GNUTLS_ALPN_MANDATORY : 0) != 0) return false;
  if (c->server)
    gnutls_handshake_set_hook_function(c->tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, AlpnHook);
  ngtcp2_conn_set_tls_native_handle(c->qc, c->tls);
  return true;
}

}  // namespace quic::detail
