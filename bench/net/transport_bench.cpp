// TLS transport throughput on loopback: 1 MiB messages both directions at once through
// the TLS socket (ReadAll / WriteAll in 128 KiB calls, locked TLS object, poll waits)
// against a plain blocking SSL_write / SSL_read loop over the same kind of connection.
// The QUIC transport moves the same messages the same way over one QUIC stream (our
// acceptor and connector on loopback), measured against the TLS transport; both print
// their rate in Gbit/s per direction.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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

// Baseline: two blocking TLS connections, one per direction, so that no SSL object is used
// by two threads (what a plain loop must do without a lock).
void BM_RawSSL(benchmark::State& state) {
  SSL* cli[2];
  SSL* srv[2];
  for (int i = 0; i < 2; ++i) {
    auto [c, s] = TcpPair();
    std::thread acc([&, s = s, i] { srv[i] = tarvik::Net::CreateSSL(s, Ctx().server, true); });
    cli[i] = tarvik::Net::CreateSSL(c, Ctx().client, false);
    acc.join();
  }
  std::vector<uint8_t> out(kMessage, 1), in1(kMessage), out2(kMessage, 2), in2(kMessage);
  for (auto _ : state) {
    std::thread w([&] { WriteRaw(cli[0], out.data(), kMessage); });
    std::thread r([&] { ReadRaw(srv[0], in1.data(), kMessage); });
    std::thread w2([&] { WriteRaw(srv[1], out2.data(), kMessage); });
    ReadRaw(cli[1], in2.data(), kMessage);
    w.join();
    r.join();
    w2.join();
  }
  state.SetBytesProcessed(state.iterations() * 2 * kMessage);
  for (int i = 0; i < 2; ++i) {
    const int fc = SSL_get_fd(cli[i]), fs = SSL_get_fd(srv[i]);
    SSL_free(cli[i]);
    SSL_free(srv[i]);
    ::close(fc);
    ::close(fs);
  }
}
BENCHMARK(BM_RawSSL)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_TransportTLS/min_time:1.000/real_time", "BM_RawSSL/min_time:1.000/real_time"},
                                   {"BM_TransportQUIC/min_time:1.000/real_time", "BM_TransportTLS/min_time:1.000/real_time"}});
}
