// TLS transport throughput on loopback: 1 MiB messages both directions at once through
// the TLS socket (ReadAll / WriteAll in 128 KiB calls, locked TLS object, poll waits)
// against a plain blocking SSL_write / SSL_read loop over the same kind of connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "bench/BenchRatio.h"
#include "hubmodule/shared/common/IO/Transport.h"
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

void BM_TransportTLS(benchmark::State& state) {
  auto [c, s] = TcpPair();
  tarvik::IO::Transport::Ptr server;
  std::thread acc([&, s = s] { server = tarvik::Net::CreateSSLTransport("srv", s, Ctx().server, true); });
  auto client = tarvik::Net::CreateSSLTransport("cli", c, Ctx().client, false);
  acc.join();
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
  client->Terminate();
  server->Terminate();
}
BENCHMARK(BM_TransportTLS)->UseRealTime()->MinTime(1.0);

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
  return vn::bench::RunWithRatios(argc, argv, {{"BM_TransportTLS/min_time:1.000/real_time", "BM_RawSSL/min_time:1.000/real_time"}});
}
