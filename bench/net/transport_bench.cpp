// TLS transport throughput on loopback, like against like: 1 MiB messages both directions
// at once over one connection through the TLS socket (ReadAll / WriteAll in 128 KiB calls,
// locked TLS object, poll waits) against the same shape of plain loop (one non-blocking
// connection, one TLS object under a lock, poll while it wants the socket); and one
// direction alone through the TLS socket against a plain blocking SSL_write / SSL_read loop.
// The QUIC transport moves the same messages the same way over one QUIC stream (our
// acceptor and connector on loopback), measured against the TLS transport; both print
// their rate in Gbit/s per direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <mutex>

#include <future>
#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"

namespace {

constexpr size_t kMessage = 1 << 20;

std::pair<int, int> TcpPair() {
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 1);
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

struct Contexts {
  tarvik::SSL::Context server, client;
  Contexts() {
    tarvik::SSL::Initialize();
    server = tarvik::SSL::CreateContextEC("1");
    client = tarvik::SSL::CreateContextEC("2");
  }
};
Contexts& Ctx() {
  static Contexts c;
  return c;
}

// 1 MiB each way per iteration through the two transports' sockets.
void Exchange(benchmark::State& state, const tarvik::IO::Transport::Ptr& client,
              const tarvik::IO::Transport::Ptr& server) {
  auto cs = client->GetSocket(), ss = server->GetSocket();
  std::vector<uint8_t> out(kMessage, 1), in1(kMessage), out2(kMessage, 2), in2(kMessage);
  for (auto _ : state) {
    std::thread w([&] { tarvik::IO::WriteAll(cs, out.data(), kMessage); });
    std::thread r([&] { tarvik::IO::ReadAll(ss, in1.data(), kMessage); });
    std::thread w2([&] { tarvik::IO::WriteAll(ss, out2.data(), kMessage); });
    tarvik::IO::ReadAll(cs, in2.data(), kMessage);
    w.join();
    r.join();
    w2.join();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kMessage);
  // Per direction: each iteration moves one message each way.
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessage * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

// 1 MiB one way per iteration.
void OneWay(benchmark::State& state, const tarvik::IO::Transport::Ptr& client, const tarvik::IO::Transport::Ptr& server) {
  auto cs = client->GetSocket(), ss = server->GetSocket();
  std::vector<uint8_t> out(kMessage, 1), in(kMessage);
  for (auto _ : state) {
    std::thread w([&] { tarvik::IO::WriteAll(cs, out.data(), kMessage); });
    tarvik::IO::ReadAll(ss, in.data(), kMessage);
    w.join();
  }
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessage * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}

void BM_TransportTLSOneWay(benchmark::State& state) {
  auto [c, s] = TcpPair();
  tarvik::IO::Transport::Ptr server;
  std::thread acc([&, s = s] { server = tarvik::Net::CreateSSLTransport("srv", s, Ctx().server, true); });
  auto client = tarvik::Net::CreateSSLTransport("cli", c, Ctx().client, false);
  acc.join();
  OneWay(state, client, server);
  client->Terminate();
  server->Terminate();
}
BENCHMARK(BM_TransportTLSOneWay)->UseRealTime()->MinTime(1.0);

void BM_TransportTLS(benchmark::State& state) {
  auto [c, s] = TcpPair();
  tarvik::IO::Transport::Ptr server;
  std::thread acc([&, s = s] { server = tarvik::Net::CreateSSLTransport("srv", s, Ctx().server, true); });
  auto client = tarvik::Net::CreateSSLTransport("cli", c, Ctx().client, false);
  acc.join();
  Exchange(state, client, server);
  client->Terminate();
  server->Terminate();
}
BENCHMARK(BM_TransportTLS)->UseRealTime()->MinTime(1.0);

void BM_TransportQUIC(benchmark::State& state) {
  int port = 0;
  {
    const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::close(u);
  }
  std::promise<tarvik::IO::Transport::Ptr> accepted, connected;
  auto acceptor = tarvik::Net::CreateQuicAcceptor();
  acceptor->Launch(Ctx().server, [&](HQUIC c, HQUIC s, const std::string& ep) {
    accepted.set_value(tarvik::Net::CreateQuicTransport(ep, c, s, true));
    return true;
  }, std::to_string(port), "0.0.0.0");
  auto connector = tarvik::Net::CreateQuicConnector();
  connector->Connect("127.0.0.1", std::to_string(port), [&](HQUIC c, HQUIC s, const std::string& a) {
    connected.set_value(c ? tarvik::Net::CreateQuicTransport(a, c, s, false) : nullptr);
    return c != nullptr;
  }, 0, 10000);
  auto client = connected.get_future().get();
  if (!client) {
    state.SkipWithError("QUIC connection failed");
    return;
  }
  auto server = accepted.get_future().get();
  Exchange(state, client, server);
  client->Terminate();
  server->Terminate();
  connector->Terminate();
  acceptor->Terminate();
}
BENCHMARK(BM_TransportQUIC)->UseRealTime()->MinTime(1.0);

bool WriteRaw(SSL* ssl, const uint8_t* p, size_t n) {
  while (n > 0) {
    size_t w = 0;
    if (SSL_write_ex(ssl, p, std::min(n, tarvik::IO::kMaxChunk), &w) != 1) return false;
    p += w;
    n -= w;
  }
  return true;
}
bool ReadRaw(SSL* ssl, uint8_t* p, size_t n) {
  while (n > 0) {
    size_t r = 0;
    if (SSL_read_ex(ssl, p, std::min(n, tarvik::IO::kMaxChunk), &r) != 1) return false;
    p += r;
    n -= r;
  }
  return true;
}

// One TLS object shared by a reader and a writer thread: each call under the lock on a
// non-blocking socket, and a poll outside it while the object wants the socket.
struct LockedSSL {
  SSL* ssl;
  std::mutex lock;
  template <typename Op>
  bool Loop(uint8_t* p, size_t n, Op op) {
    while (n > 0) {
      size_t done = 0;
      int rc, err = 0;
      {
        std::lock_guard<std::mutex> g(lock);
        rc = op(ssl, p, std::min(n, tarvik::IO::kMaxChunk), &done);
        if (rc != 1) err = SSL_get_error(ssl, rc);
      }
      if (rc == 1) {
        p += done;
        n -= done;
        continue;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return false;
      pollfd f{SSL_get_fd(ssl), short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      ::poll(&f, 1, 100);
    }
    return true;
  }
  bool Write(const uint8_t* p, size_t n) {
    return Loop(const_cast<uint8_t*>(p), n, [](SSL* s, uint8_t* d, size_t k, size_t* w) { return SSL_write_ex(s, d, k, w); });
  }
  bool Read(uint8_t* p, size_t n) {
    return Loop(p, n, [](SSL* s, uint8_t* d, size_t k, size_t* r) { return SSL_read_ex(s, d, k, r); });
  }
};

std::pair<SSL*, SSL*> RawPair() {
  auto [c, s] = TcpPair();
  SSL* srv = nullptr;
  std::thread acc([&, s = s] { srv = tarvik::Net::CreateSSL(s, Ctx().server, true); });
  SSL* cli = tarvik::Net::CreateSSL(c, Ctx().client, false);
  acc.join();
  return {cli, srv};
}
void FreeRaw(SSL* ssl) {
  const int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  ::close(fd);
}

// Baseline of the two-way transport: one connection carrying both directions at once.
void BM_RawSSL(benchmark::State& state) {
  auto [c, s] = RawPair();
  for (SSL* ssl : {c, s}) ::fcntl(SSL_get_fd(ssl), F_SETFL, ::fcntl(SSL_get_fd(ssl), F_GETFL) | O_NONBLOCK);
  LockedSSL cli{c, {}}, srv{s, {}};
  std::vector<uint8_t> out(kMessage, 1), in1(kMessage), out2(kMessage, 2), in2(kMessage);
  for (auto _ : state) {
    std::thread w([&] { cli.Write(out.data(), kMessage); });
    std::thread r([&] { srv.Read(in1.data(), kMessage); });
    std::thread w2([&] { srv.Write(out2.data(), kMessage); });
    cli.Read(in2.data(), kMessage);
    w.join();
    r.join();
    w2.join();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kMessage);
  FreeRaw(c);
  FreeRaw(s);
}
BENCHMARK(BM_RawSSL)->UseRealTime()->MinTime(1.0);

// Baseline of the one-way transport: a blocking writer and a blocking reader.
void BM_RawSSLOneWay(benchmark::State& state) {
  auto [c, s] = RawPair();
  std::vector<uint8_t> out(kMessage, 1), in(kMessage);
  for (auto _ : state) {
    std::thread w([&, c = c] { WriteRaw(c, out.data(), kMessage); });
    ReadRaw(s, in.data(), kMessage);
    w.join();
  }
  FreeRaw(c);
  FreeRaw(s);
}
BENCHMARK(BM_RawSSLOneWay)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_TransportTLS/min_time:1.000/real_time", "BM_RawSSL/min_time:1.000/real_time"},
                                   {"BM_TransportTLSOneWay/min_time:1.000/real_time", "BM_RawSSLOneWay/min_time:1.000/real_time"},
                                   {"BM_TransportQUIC/min_time:1.000/real_time", "BM_TransportTLS/min_time:1.000/real_time"}});
}
