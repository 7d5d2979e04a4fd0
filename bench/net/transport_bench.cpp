// Transport throughput on loopback, each against an independent baseline in the same run,
// 1 MiB messages per iteration (every iteration waits until its messages have arrived):
// - TLS both ways (one message each way at once over one connection, ReadAll / WriteAll in
//   128 KiB calls) against plain asio ssl::stream, each end on an io_context of its own
//   thread; TLS one way against a blocking SSL_write / SSL_read loop. TCP sockets get
//   TCP_NODELAY as the channels' sockets do.
// - QUIC one way and both ways through our acceptor, connector and QUIC socket against
//   quic-go (a small Go program built with the benchmark, one process, same message
//   shape); skipped with the reason where Go or quic-go is missing.
// Every rate is printed in Gbit/s per direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before asio, which uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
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
  int one = 1;
  for (int fd : {c, s}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

// A connected pair of QUIC transports (our connector to our acceptor on loopback).
struct QuicPair {
  tarvik::Net::QuicAcceptor::Ptr acceptor;
  tarvik::Net::QuicConnector::Ptr connector;
  tarvik::IO::Transport::Ptr client, server;
  QuicPair() {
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
    acceptor = tarvik::Net::CreateQuicAcceptor();
    acceptor->Launch(Ctx().server, [&](HQUIC c, HQUIC s, const std::string& ep) {
      accepted.set_value(tarvik::Net::CreateQuicTransport(ep, c, s, true));
      return true;
    }, std::to_string(port), "0.0.0.0");
    connector = tarvik::Net::CreateQuicConnector();
    connector->Connect("127.0.0.1", std::to_string(port), [&](HQUIC c, HQUIC s, const std::string& a) {
      connected.set_value(c ? tarvik::Net::CreateQuicTransport(a, c, s, false) : nullptr);
      return c != nullptr;
    }, 0, 10000);
    client = connected.get_future().get();
    if (client) server = accepted.get_future().get();
  }
  ~QuicPair() {
    if (client) client->Terminate();
    if (server) server->Terminate();
    connector->Terminate();
    acceptor->Terminate();
  }
};

void BM_TransportQUICOneWay(benchmark::State& state) {
  QuicPair q;
  if (!q.client) return state.SkipWithError("QUIC connection failed");
  OneWay(state, q.client, q.server);
}
BENCHMARK(BM_TransportQUICOneWay)->UseRealTime()->MinTime(1.0);

void BM_TransportQUIC(benchmark::State& state) {
  QuicPair q;
  if (!q.client) return state.SkipWithError("QUIC connection failed");
  Exchange(state, q.client, q.server);
}
BENCHMARK(BM_TransportQUIC)->UseRealTime()->MinTime(1.0);

// quic-go moving the same messages the same way; one run of the Go program per repetition,
// its time per round counts as the time of one iteration.
void QuicGo(benchmark::State& state, const char* mode) {
  const std::string program = VN_QUICGO_BENCH;
  if (program.empty() || ::access(program.c_str(), X_OK) != 0)
    return state.SkipWithError("no quic-go baseline: Go (golang-go) or quic-go "
                               "(golang-github-lucas-clemente-quic-go-dev) is not installed");
  const std::string command = program + " -mode " + mode + " -seconds 1 -message " + std::to_string(kMessage);
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "r");
    double ns = 0, gbits = 0;
    const bool read = p && std::fscanf(p, "ns_per_round %lf gbit_per_s %lf", &ns, &gbits) == 2;
    const bool ok = p && ::pclose(p) == 0 && read && ns > 0;
    if (!ok) return state.SkipWithError("the quic-go baseline failed");
    state.SetIterationTime(ns / 1e9);
    state.counters["Gbit/s"] = gbits;
  }
}
void BM_QuicGoOneWay(benchmark::State& state) { QuicGo(state, "oneway"); }
BENCHMARK(BM_QuicGoOneWay)->UseManualTime()->Iterations(1);
void BM_QuicGo(benchmark::State& state) { QuicGo(state, "both"); }
BENCHMARK(BM_QuicGo)->UseManualTime()->Iterations(1);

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

// Baseline of the two-way transport: plain asio, one ssl::stream per end, each end's
// io_context on a thread of its own; per iteration both ends write and read at once.
namespace asio = boost::asio;
struct AsioEnd {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ssl::context ssl;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  std::thread thread;
  AsioEnd(int fd, const tarvik::SSL::Context& context, asio::ssl::stream_base::handshake_type side)
      : ssl((SSL_CTX_up_ref(context.get()), context.get())), stream(io, ssl) {
    stream.next_layer().assign(asio::ip::tcp::v4(), fd);
    thread = std::thread([this, side] {
      boost::system::error_code ec;
      stream.handshake(side, ec);
      io.run();
    });
  }
  ~AsioEnd() {
    work.reset();
    io.stop();
    thread.join();
  }
};

void BM_AsioSSL(benchmark::State& state) {
  auto [c, s] = TcpPair();
  AsioEnd cli(c, Ctx().client, asio::ssl::stream_base::client), srv(s, Ctx().server, asio::ssl::stream_base::server);
  std::vector<uint8_t> out(kMessage, 1), in1(kMessage), out2(kMessage, 2), in2(kMessage);
  std::mutex m;
  std::condition_variable cv;
  int left = 0;
  bool failed = false;
  auto done = [&](const boost::system::error_code& ec, size_t) {
    std::lock_guard<std::mutex> g(m);
    failed |= static_cast<bool>(ec);
    if (--left == 0) cv.notify_one();
  };
  for (auto _ : state) {
    left = 4;
    asio::post(cli.io, [&] {
      asio::async_write(cli.stream, asio::buffer(out), done);
      asio::async_read(cli.stream, asio::buffer(in2), done);
    });
    asio::post(srv.io, [&] {
      asio::async_read(srv.stream, asio::buffer(in1), done);
      asio::async_write(srv.stream, asio::buffer(out2), done);
    });
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return left == 0; });
    if (failed) return state.SkipWithError("asio TLS transfer failed");
  }
  state.SetBytesProcessed(state.iterations() * 2 * kMessage);
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessage * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AsioSSL)->UseRealTime()->MinTime(1.0);

// Baseline of the one-way transport: a blocking writer and a blocking reader.
void BM_RawSSLOneWay(benchmark::State& state) {
  auto [c, s] = RawPair();
  std::vector<uint8_t> out(kMessage, 1), in(kMessage);
  for (auto _ : state) {
    std::thread w([&, c = c] { WriteRaw(c, out.data(), kMessage); });
    ReadRaw(s, in.data(), kMessage);
    w.join();
  }
  state.counters["Gbit/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kMessage * 8 / 1e9,
                                                benchmark::Counter::kIsRate);
  FreeRaw(c);
  FreeRaw(s);
}
BENCHMARK(BM_RawSSLOneWay)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  const std::string t = "/min_time:1.000/real_time", go = "/iterations:1/manual_time";
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_TransportTLS" + t, "BM_AsioSSL" + t},
                                   {"BM_TransportTLSOneWay" + t, "BM_RawSSLOneWay" + t},
                                   {"BM_TransportQUICOneWay" + t, "BM_QuicGoOneWay" + go},
                                   {"BM_TransportQUIC" + t, "BM_QuicGo" + go},
                                   {"BM_TransportQUIC" + t, "BM_TransportTLS" + t}},
                                  3);
}
