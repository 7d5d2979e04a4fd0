// Streams: the bounded send buffer, closing, and the stream calls of the API table.
#include "deps/quic/quic_internal.h"

namespace quic::detail {

// Moves waiting sends into the bounded buffer and reports each as complete.
void MovePending(Stream* s) {
  while (!s->pending.empty()) {
    SendRequest& r = s->pending.front();
    const uint64_t inBuffer = s->endOffset - s->ackedOffset;
    // An empty buffer takes a request of whatever size, because one larger than kSendBufferBytes
    // would otherwise never fit and would hold up those behind it. While bytes are still
    // unacknowledged, the request must fit whole or wait.
    if (inBuffer > 0 && inBuffer + r.data.size() > quic::kSendBufferBytes) break;
    if (!r.data.empty()) {
      // The bytes are moved into the chunk, so the next line takes their count from the buffer and
      // no longer from r.
      s->buffer.push_back(Chunk{s->endOffset, std::move(r.data)});
      s->endOffset += s->buffer.back().data.size();
    }
    if (r.fin) s->finQueued = true;
    void* context = r.context;
    // A FIN without a context comes from StreamShutdown's graceful path, where no caller waits for
    // a completion.
    const bool report = !r.fin || context;
    s->pending.pop_front();
    if (report) {
      // The report is queued for Flush, so the handler runs after this loop is done with pending
      // and may send again from inside the callback.
      s->conn->deferred.push_back([s, context] {
        QUIC_STREAM_EVENT ev{};
        ev.Type = QUIC_STREAM_EVENT_SEND_COMPLETE;
        ev.SEND_COMPLETE.ClientContext = context;
        FireStream(s, ev);
      });
    }
  }
}

// Reports the waiting sends as canceled at once, without going through deferred. Each request is
// popped before its callback, so a handler that calls back into the stream does not meet it again.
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

// A FIN still to be written counts as data even with no bytes left: writeOffset 500 and endOffset
// 500 give true while finQueued is set and finWritten is not.
bool HasData(Stream* s) {
  return !s->ended && !s->sendAborted && s->id >= 0 &&
         (s->writeOffset < s->endOffset || (s->finQueued && !s->finWritten));
}

void CloseStream(Stream* s) {
  if (s->closed) return;
  // Set before anything else, so jobs already posted for this stream return early and FireStream
  // delivers nothing more.
  s->closed = true;
  Conn* c = s->conn;
  if (c && c->qc && !s->ended && s->id >= 0 && c->state != Conn::kShutdown) {
    ngtcp2_conn_shutdown_stream(c->qc, s->id, 0);
    c->engine->dirty.insert(c);
  }
  if (c) {
    if (s->id >= 0) {
      // ngtcp2 keeps s as the stream's user data; clearing it keeps later callbacks from being
      // handed a stream that is gone.
      if (c->qc && !s->ended) ngtcp2_conn_set_stream_user_data(c->qc, s->id, nullptr);
      c->streams.erase(s->id);
    }
    // Deferred reports and posted jobs may still hold the raw pointer, so the stream goes to the
    // graveyard and is not deleted here.
    Bury(*c->engine, s);
  } else {
    delete s;
  }
}

// Creates the local handle only. ngtcp2 and c->streams learn of the stream in StreamStart, which
// gives it its id.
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
      // A blocked id means the peer's stream limit is used up, which the caller can tell from an
      // internal failure by the status.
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
  // The job may run later on the engine thread, so it checks the state again there and captures
  // its arguments by value.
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
      // A graceful end is an empty request with FIN, queued behind the sends still waiting so that
      // their data goes first.
      s->pending.push_back(SendRequest{{}, nullptr, true});
      MovePending(s);
    }
    if (flags & QUIC_STREAM_SHUTDOWN_FLAG_ABORT_SEND) {
      // Set before CancelSends, whose callbacks may send again: such a send is then canceled and
      // not queued.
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
  // The bytes are copied before the call returns, so the caller's buffers need not outlive it.
  for (uint32_t i = 0; i < count; ++i) r.data.insert(r.data.end(), buffers[i].Buffer, buffers[i].Buffer + buffers[i].Length);
  auto engine = s->conn->engine;
  auto job = [s, r = std::move(r)]() mutable {
    if (s->closed) return;
    Conn* c = s->conn;
    // The call itself has reported success or is about to, so a send that can no longer go out is
    // reported through a canceled completion.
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
    // Stream credit matters only until the stream ends, but the connection's window is shared by
    // its streams and must get the bytes back in either case.
    if (!s->ended) ngtcp2_conn_extend_max_stream_offset(c->qc, s->id, length);
    ngtcp2_conn_extend_max_offset(c->qc, length);
    c->engine->dirty.insert(c);
  };
  if (engine->OnThread())
    job();
  else
    PostFor(*engine, s, job);
}

}  // namespace quic::detail
