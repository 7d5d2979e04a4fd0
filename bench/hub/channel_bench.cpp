// Setting up a direct channel (the hub's "chan_tcp" to its "ok": connect, TLS, handshake and
// report) against a bare TCP connect and a bare TLS handshake to the same kind of loopback
// peer, and a relayed channel ("chan_tunnel" through the stand-in hub's relay, the other end
// joining as node 9) against the direct one, in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench/BenchRatio.h"
#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/RelayHub.h"
#include "tests/support/TempDir.h"

using namespace kelmark::vn2::hubmodule;

namespace {

std::mutex g_lock;
std::condition_variable g_changed;
std::set<std::string> g_sent;  // every text the protocol sent to the hub

// Waits for the channel's final report (ok or error text); false when neither came, or
// only the error.
bool WaitFinal(const std::string& ok, const std::string& error) {
  std::unique_lock<std::mutex> l(g_lock);
  return g_changed.wait_for(l, std::chrono::seconds(60), [&] { return g_sent.count(ok) || g_sent.count(error); }) &&
         g_sent.count(ok);
}

// A channel id not used before in this process. Google Benchmark calls a benchmark's
// function several times (to size its run, then per repetition): an id that came again
// would find the earlier channel's final report among the texts sent and stop the new
// channel before it is up.
std::string NextChannelId() {
  static int last = 1000;
  return std::to_string(++last);
}

// A loopback peer as node 9: TLS with its node certificate, answering each handshake.
struct Peer {
  Peer() {
    fd = vn::e2e::ListenLoopback(port);
    worker = std::thread([this] {
      for (;;) {
        auto t = vn::e2e::AcceptTls(fd, "9", nullptr, 60000);
        if (!t) return;
        t->RecvUntil(0, [t](const uint8_t* d, size_t n, int error) {
          wire::Handshake h;
          if (!error && wire::ParseHandshake(d, n, h)) {
            const std::string a = wire::HandshakeMessage(h.chid, "9");
            t->Send(a.data(), a.size());
          }
        });
        last = t;
      }
    });
  }
  uint16_t port = 0;
  int fd = -1;
  std::thread worker;
  tarvik::IO::Transport::Ptr last;
};

Peer& TheTlsPeer() {
  static Peer* p = new Peer;  // lives until exit
  return *p;
}

void Setup() {
  static bool done = [] {
    static vn::test::TempDir home;
    ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
    tarvik::Core::Logging::SetLevel(0, 0);
    tarvik::SSL::Initialize();
    static HubModule module;  // the benchmark's, ended at exit
    Nodes::instance().set_own_node_id("7");
    Protocol::Hooks hooks;
    hooks.send = [](const std::string& text) {
      std::lock_guard<std::mutex> l(g_lock);
      g_sent.insert(text);
      g_changed.notify_all();
      return true;
    };
    hooks.schedule_ping = [](int) {};
    Protocol::instance().set_hooks(hooks);
    TheTlsPeer();
    return true;
  }();
  (void)done;
}

void BM_DirectChannel(benchmark::State& state) {
  Setup();
  const std::string address = "127.0.0.1:" + std::to_string(TheTlsPeer().port);
  for (auto _ : state) {
    const std::string id = NextChannelId();
    const std::string ok = R"({"_":"chan_tcp","_e":"ok","_t":"B","chid":)" + id + "}";
    const std::string error = R"({"_":"chan_tcp","_e":"connect_error","_t":"B","chid":)" + id + "}";
    Protocol::instance().process(R"({"_":"chan_tcp","_t":"B","chid":)" + id + R"(,"peer_nid":"9","addr":[")" +
                                 address + R"("]})");
    const bool up = WaitFinal(ok, error);
    state.PauseTiming();
    Connections::instance().stop_channel(id, false);
    if (!up) {
      state.SkipWithError("the direct channel did not come up");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_DirectChannel)->UseRealTime()->MinTime(2.0);

void BM_TunnelChannel(benchmark::State& state) {
  Setup();
  static auto* relay = new vn::test::RelayHub;  // lives until exit
  if (!relay->failure().empty()) {
    state.SkipWithError(relay->failure().c_str());
    return;
  }
  const int port = relay->relay_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  for (auto _ : state) {
    const std::string id = NextChannelId();
    const std::string ok = R"({"_":"chan_tunnel","_e":"ok","_t":"B","chid":)" + id + R"(,"tid":)" + id + "}";
    const std::string error =
        R"({"_":"chan_tunnel","_e":"connect_error","_t":"B","chid":)" + id + R"(,"tid":)" + id + "}";
    // The other end joins and speaks first, as the broker does.
    auto peer = std::async(std::launch::async, [port, id] {
      auto t = vn::test::JoinRelay(port, "9", "7", id);
      if (t) {
        const std::string h = wire::HandshakeMessage(id, "9");
        t->Send(h.data(), h.size());
      }
      return t;
    });
    Protocol::instance().process(R"({"_":"chan_tunnel","_t":"B","chid":)" + id + R"(,"tid":)" + id +
                                 R"(,"peer_nid":"9","addr":")" + address + R"("})");
    const bool up = WaitFinal(ok, error);
    state.PauseTiming();
    Connections::instance().stop_channel(id, false);
    if (auto t = peer.get()) t->Terminate();
    if (!up) {
      state.SkipWithError("the tunnel did not come up");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TunnelChannel)->UseRealTime()->MinTime(2.0);

void BM_TlsHandshake(benchmark::State& state) {
  Setup();
  for (auto _ : state) {
    auto t = vn::e2e::ConnectTls(TheTlsPeer().port, "7");
    benchmark::DoNotOptimize(t.get());
    state.PauseTiming();
    if (t) t->Terminate();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TlsHandshake)->UseRealTime()->MinTime(2.0);

void BM_TcpConnect(benchmark::State& state) {
  // A listener with a deep backlog, so connects never wait for a slot.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in l{};
  l.sin_family = AF_INET;
  l.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof l;
  ::bind(listener, reinterpret_cast<sockaddr*>(&l), sizeof l);
  ::listen(listener, 128);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&l), &length);
  const uint16_t port = ntohs(l.sin_port);
  std::atomic<bool> run{true};
  std::thread acceptor([&] {
    while (run) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto _ : state) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    benchmark::DoNotOptimize(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ::close(s);
  }
  run = false;
  ::shutdown(listener, SHUT_RDWR);
  acceptor.join();
  ::close(listener);
}
BENCHMARK(BM_TcpConnect)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  return vn::bench::RunWithRatios(argc, argv,
                                  {{"BM_DirectChannel/min_time:2.000/real_time", "BM_TcpConnect/min_time:1.000/real_time"},
                                   {"BM_DirectChannel/min_time:2.000/real_time", "BM_TlsHandshake/min_time:2.000/real_time"},
                                   {"BM_TunnelChannel/min_time:2.000/real_time", "BM_DirectChannel/min_time:2.000/real_time"}});
}
