// Frames per second and capture-to-draw latency (p50, p99) of a 1920 × 1080 session over each
// kind of channel the hub brokers, measured with the host bench's markers
// (bench/host/MarkerSession.h) and given as ratios to the direct TLS channel of the same run:
//   direct TLS    TCP wrapped in TLS with node contexts, on loopback;
//   tunnel        both ends join the stand-in hub's relay (tests/services) and speak TLS
//                 through it;
//   direct QUIC   our QUIC acceptor and connector on loopback;
//   NAT QUIC      the viewer in one private network, the host in another, each behind a
//                 masquerading NAT (network namespaces, tests/support/NatLab.h): both ends
//                 learn their public endpoint from coturn and punch a hole with the hole
//                 puncher, then QUIC runs over the punched ports, as the hub's "udp" channel
//                 does. Left out, with the reason, where namespaces or coturn are missing.
// Host and viewer run in this process; only the channel's sockets live in the namespaces.
//
// Usage: bench_road_channels [--seconds=S] [--runs=N] [--codec=jpeg]
//   Each round runs every kind once (S seconds of animation, default 6); each figure of a
//   kind counts with its best round (default 2 rounds); "samples" adds up the rounds.
#include <signal.h>
#include <sys/socket.h>

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/Net/UDPHolePuncher.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/ui/MainQueue.h"
#include "platform/x11/CaptureKit.h"
#include "tests/support/PrivateXvfb.h"
#include "tests/support/NatLab.h"
#include "tests/support/NatPeers.h"
#include "tests/support/RelayHub.h"
// Last: it ends with Xlib, whose macros clash with the QUIC layer's names.
#include "bench/Spread.h"
#include "bench/host/MarkerSession.h"

using namespace vn::bench::marker;
using Ptr = tarvik::IO::Transport::Ptr;

namespace {

constexpr long kConnectMs = 20000, kNattKeepAliveMs = 1000;

int FreeUdpPort(const std::string& address = "127.0.0.1") {
  vn::test::Udp u(address);
  return u.port;
}

// Waits for a value set from another thread (a QUIC callback), at most ms.
template <class T>
T Await(std::future<T>& f, int ms) {
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready ? f.get() : T{};
}

// What a kind of channel keeps alive while its session runs.
struct Channel {
  virtual ~Channel() = default;
  // The reason this kind cannot run here ("" when it can).
  virtual std::string Unavailable() { return ""; }
  virtual bool Pair(Ptr& hostEnd, Ptr& viewerEnd, std::string& error) = 0;
  // Ends what the last pair left (listeners, connectors).
  virtual void Release() {}
};

struct DirectTls : Channel {
  bool Pair(Ptr& h, Ptr& v, std::string& e) override { return LoopbackTlsPair(h, v, e); }
};

struct Tunnel : Channel {
  std::unique_ptr<vn::test::RelayHub> hub;
  int chid = 4000;
  std::string Unavailable() override {
    if (!hub) hub = std::make_unique<vn::test::RelayHub>();
    return hub->failure();
  }
  bool Pair(Ptr& h, Ptr& v, std::string& e) override {
    const std::string id = std::to_string(++chid);
    auto host = std::async(std::launch::async, [&] { return vn::test::JoinRelay(hub->relay_port(), "1001", "2002", id); });
    v = vn::test::JoinRelay(hub->relay_port(), "2002", "1001", id);
    h = host.get();
    if (!h || !v) e = "the relay paired no tunnel";
    return h && v;
  }
};

// QUIC with the host accepting and the viewer dialling; each end's sockets are made on the
// thread that starts it (the QUIC layer's event thread is started there), so a caller can
// put them in a namespace.
struct Quic : Channel {
  tarvik::Net::QuicAcceptor::Ptr acceptor;
  tarvik::Net::QuicConnector::Ptr connector;

  // Set from the QUIC layer's threads, which may outlive a pair that failed.
  using Made = std::shared_ptr<std::promise<Ptr>>;

  bool Listen(const std::string& port, Made made) {
    acceptor = tarvik::Net::CreateQuicAcceptor();
    return acceptor->Launch(
        tarvik::SSL::CreateContextEC("1001"),
        [made, once = std::make_shared<std::atomic<bool>>(false)](HQUIC c, HQUIC s, const std::string& ep) {
          if (once->exchange(true)) return false;
          made->set_value(tarvik::Net::CreateQuicTransport(ep, c, s, true));
          return true;
        },
        port, "0.0.0.0");
  }
  bool Dial(const std::string& host, const std::string& port, const std::string& localPort, long keepAliveMs,
            Made made) {
    connector = tarvik::Net::CreateQuicConnector();
    if (!localPort.empty()) connector->SetLocalEndpoint("0.0.0.0", localPort);
    return connector->Connect(
        host, port,
        [made](HQUIC c, HQUIC s, const std::string& a) {
          tarvik::SSL::PeerIdentity id;
          made->set_value(c ? tarvik::Net::CreateQuicTransport(a, c, s, false, &id) : nullptr);
          return c != nullptr;
        },
        keepAliveMs, kConnectMs);
  }
  bool Pair(Ptr& h, Ptr& v, std::string& e) override {
    const std::string port = std::to_string(FreeUdpPort());
    auto accepted = std::make_shared<std::promise<Ptr>>(), dialled = std::make_shared<std::promise<Ptr>>();
    auto a = accepted->get_future(), d = dialled->get_future();
    if (!Listen(port, accepted) || !Dial("127.0.0.1", port, "", 0, dialled)) {
      e = "QUIC did not start";
      return false;
    }
    return Connected(a, d, h, v, e, "no QUIC connection");
  }
  // The two ends of a listen and a dial already started: the dialled end within the connect
  // time-out, then the accepted one.
  static bool Connected(std::future<Ptr>& accepted, std::future<Ptr>& dialled, Ptr& h, Ptr& v, std::string& e,
                        const char* failure) {
    v = Await(dialled, kConnectMs + 1000);
    h = Await(accepted, 5000);
    if (!h || !v) e = failure;
    return h && v;
  }
  void Release() override {
    if (connector) connector->Terminate();
    if (acceptor) acceptor->Terminate();
    connector.reset();
    acceptor.reset();
  }
};

struct NatQuic : Quic {
  std::unique_ptr<vn::test::NatLab> lab;
  std::unique_ptr<vn::test::Coturn> coturn;
  std::string why;

  std::string Unavailable() override {
    if (lab || !why.empty()) return why;
    if (!vn::test::HaveProgram("/usr/bin/turnserver")) return why = "coturn (turnserver) is not installed";
    if (why = vn::test::NatLab::Unavailable(); !why.empty()) return why;
    lab = std::make_unique<vn::test::NatLab>();
    if (!lab->failure().empty()) return why = lab->failure();
    coturn = std::make_unique<vn::test::Coturn>();
    if (!coturn->Start(vn::test::NatLab::kPublic, 3478, lab->Ns("pub"))) return why = "coturn did not answer";
    return "";
  }
  // One end's hole: bound in its namespace, its public endpoint learnt from coturn.
  struct Hole {
    tarvik::Net::NATT::UDPHolePuncher::Ptr puncher;
    in_addr address{};
    uint16_t port = 0;
    std::promise<int> socket;
  };
  bool Bind(const std::string& ns, Hole& hole) {
    bool bound = false;
    lab->InThread(lab->Ns(ns), [&] {
      hole.puncher = tarvik::Net::NATT::UDPHolePuncher::Create(coturn->Endpoint());
      bound = hole.puncher->Bind(hole.address, hole.port);
    });
    return bound;
  }
  static std::string Text(const in_addr& a) {
    char b[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, b, sizeof b);
    return b;
  }
  static std::string LocalPort(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    if (fd <= 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return "";
    return std::to_string(ntohs(a.sin_port));
  }
  bool Pair(Ptr& h, Ptr& v, std::string& e) override {
    Hole host, viewer;
    if (!Bind("lanB", host) || !Bind("lanA", viewer)) {
      e = "no public endpoint from coturn";
      return false;
    }
    auto punch = [](Hole& from, const Hole& to) {
      from.puncher->Launch(Text(to.address), std::to_string(to.port), [&from](int s, const std::string&) {
        from.socket.set_value(s);
      });
    };
    punch(host, viewer);
    punch(viewer, host);
    auto hs = host.socket.get_future(), vs = viewer.socket.get_future();
    const int hostSocket = Await(hs, 30000), viewerSocket = Await(vs, 30000);
    const std::string hostPort = LocalPort(hostSocket), viewerPort = LocalPort(viewerSocket);
    if (hostSocket > 0) ::close(hostSocket);
    if (viewerSocket > 0) ::close(viewerSocket);
    host.puncher->Shutdown();
    viewer.puncher->Shutdown();
    if (hostPort.empty() || viewerPort.empty()) {
      e = "no hole punched";
      return false;
    }
    auto accepted = std::make_shared<std::promise<Ptr>>(), dialled = std::make_shared<std::promise<Ptr>>();
    auto a = accepted->get_future(), d = dialled->get_future();
    bool started = false;
    lab->InThread(lab->Ns("lanB"), [&] { started = Listen(hostPort, accepted); });
    lab->InThread(lab->Ns("lanA"), [&] {
      started = started && Dial(Text(host.address), std::to_string(host.port), viewerPort, kNattKeepAliveMs, dialled);
    });
    if (!started) {
      e = "QUIC did not start in the namespaces";
      return false;
    }
    return Connected(a, d, h, v, e, "no QUIC connection through the NATs");
  }
};

struct Row {
  std::string name;
  std::vector<Result> rounds;  // every round, in order
  std::string error;           // of the last round that failed
  std::string skipped;
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  double seconds = 6;
  int runs = 3;
  std::string codec = "jpeg";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::atof(a.c_str() + 10);
    else if (a.rfind("--runs=", 0) == 0) runs = std::max(1, std::atoi(a.c_str() + 7));
    else if (a.rfind("--codec=", 0) == 0) codec = a.substr(8);
    else {
      std::fprintf(stderr, "usage: %s [--seconds=S] [--runs=N] [--codec=jpeg]\n", argv[0]);
      return 2;
    }
  }
  int encoding = -1;
  for (const auto& e : proto::kEncodings)
    if (e.codecPerMonitor && codec == e.name) encoding = int(e.type);
  if (encoding < 0) {
    std::fprintf(stderr, "no codec '%s'\n", codec.c_str());
    return 2;
  }
  tarvik::SSL::Initialize();

  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  int status = 0;
  std::thread driver([&] {
    std::vector<std::pair<std::string, std::unique_ptr<Channel>>> kinds;
    kinds.emplace_back("direct TLS", std::make_unique<DirectTls>());
    kinds.emplace_back("tunnel", std::make_unique<Tunnel>());
    kinds.emplace_back("direct QUIC", std::make_unique<Quic>());
    kinds.emplace_back("NAT QUIC", std::make_unique<NatQuic>());
    std::vector<Row> rows;
    for (auto& [name, kind] : kinds) rows.push_back({name, {}, "", kind->Unavailable()});
    const Case c{1920, 1080, true, 1};
    vn::test::PrivateXvfb xvfb(c.width, c.height);
    if (xvfb.Display().empty()) {
      std::fprintf(stderr, "no Xvfb\n");
      status = 1;
    } else {
      setenv("DISPLAY", xvfb.Display().c_str(), 1);
      SL::Screen_Capture::SetKit(platform::x11::CreateX11CaptureKit(xvfb.Display()));
      for (int round = 0; round < runs; ++round)
        for (size_t k = 0; k < kinds.size(); ++k) {
          Row& row = rows[k];
          if (!row.skipped.empty()) continue;
          Channel& kind = *kinds[k].second;
          Result r = RunSession(xvfb.Display(), encoding, c, seconds,
                                [&kind](Ptr& h, Ptr& v, std::string& e) { return kind.Pair(h, v, e); });
          kind.Release();
          std::fprintf(stderr, "%s round %d: fps %.1f p50 %.1f p99 %.1f %s\n", row.name.c_str(), round + 1, r.fps,
                       r.p50, r.p99, r.error.c_str());
          if (!r.ok) row.error = r.error;
          row.rounds.push_back(r);
        }
      SL::Screen_Capture::SetKit(nullptr);
    }
    // Each figure the median of the rounds with its spread; each ratio taken against direct
    // TLS of the same round, then the median of those.
    using vn::bench::Spread;
    auto over = [&](const Row& row, double Result::*figure, bool ratio) {
      std::vector<double> v;
      for (size_t i = 0; i < row.rounds.size(); ++i) {
        if (!row.rounds[i].ok) continue;
        const double f = row.rounds[i].*figure;
        if (!ratio) v.push_back(f);
        else if (i < rows[0].rounds.size() && rows[0].rounds[i].ok && rows[0].rounds[i].*figure > 0)
          v.push_back(f / (rows[0].rounds[i].*figure));
      }
      return vn::bench::SpreadOf(v);
    };
    std::printf("\n%s 1920x1080 animation, median of %d rounds [least-most]; ratios against direct TLS of each round\n",
                codec.c_str(), runs);
    std::printf("%-12s %7s %8s %8s %22s %22s %22s  %s\n", "channel", "fps", "p50 ms", "p99 ms", "fps/TLS", "p50/TLS",
                "p99/TLS", "note");
    for (const auto& row : rows) {
      if (!row.skipped.empty()) {
        std::printf("%-12s %s\n", row.name.c_str(), ("left out: " + row.skipped).c_str());
        continue;
      }
      if (over(row, &Result::fps, false).runs == 0) {
        std::printf("%-12s %s\n", row.name.c_str(), ("no round worked: " + row.error).c_str());
        continue;
      }
      auto cell = [](const Spread& s) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f [%.3f-%.3f]", s.median, s.least, s.most);
        return std::string(text);
      };
      std::printf("%-12s %7.1f %8.1f %8.1f %22s %22s %22s  %s\n", row.name.c_str(), over(row, &Result::fps, false).median,
                  over(row, &Result::p50, false).median, over(row, &Result::p99, false).median,
                  cell(over(row, &Result::fps, true)).c_str(), cell(over(row, &Result::p50, true)).c_str(),
                  cell(over(row, &Result::p99, true)).c_str(), row.error.c_str());
    }
    std::fflush(stdout);
    platform::ui::MainQueue::Post([] { QApplication::quit(); });
  });
  app.exec();
  driver.join();
  return status;
}
