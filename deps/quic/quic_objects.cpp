// Clock, randomness and log lines; handle bookkeeping (posted jobs, the graveyard) and the
// calls of application handlers, all on the event thread.
#include "deps/quic/quic_internal.h"

namespace quic::detail {

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

void Random(void* dest, size_t length) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, length) != 0) std::abort();  // no safe fallback
}

void LogLine(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (quic::LogHandler h = logHandler.load())
    h(line);
  else
    std::fprintf(stderr, "quic: %s\n", line);
}

// Posts a job about handle h from another thread; h stays allocated until the job ran.
void PostFor(Engine& e, QUIC_HANDLE* h, std::function<void()> job) {
  ++h->posted;
  e.Post([h, job = std::move(job)] {
    job();
    --h->posted;
  });
}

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

void Bury(Engine& e, QUIC_HANDLE* h) { e.graveyard.push_back(h); }

}  // namespace quic::detail
