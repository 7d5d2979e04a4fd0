// The QUIC socket, acceptor and connector: against a second process of ours, against an
// independent QUIC stack (the Go peer in tests/services/quicpeer), and the connector's
// failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/WorkLoop.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Peers.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace tarvik;
using namespace std::chrono_literals;
using Transport = tarvik::IO::Transport;

namespace {

constexpr size_t kMessage = 1 << 20;

// A UDP port that was free a moment ago on every address.
int FreeUdpPort() {
  const int s = ::socket(AF_INET6, SOCK_DGRAM, 0);
  int off = 0;
  ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin6_port);
}

// A bound UDP socket on a loopback address (127.0.0.1 unless told) that never answers by
// itself; receives wait at most 5 s.
struct SilentPort {
  int fd = -1;
  int port = 0;
  sockaddr_in address{};
  explicit SilentPort(const std::string& ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << ip;
    socklen_t len = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len);
    port = ntohs(address.sin_port);
    SetWait(5000);
  }
  ~SilentPort() { ::close(fd); }
  void SetWait(int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  QUIC_ADDR Address() const {
    QUIC_ADDR a{};
    a.Ipv4 = address;
    return a;
  }
  // The next datagram (empty after the wait), and where it came from.
  std::vector<uint8_t> Receive(sockaddr_in* from = nullptr) {
    std::vector<uint8_t> d(65536);
    sockaddr_in f{};
    socklen_t len = sizeof f;
    const ssize_t n = ::recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&f), &len);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (from) *from = f;
    return d;
  }
  void SendTo(const std::vector<uint8_t>& d, const sockaddr_in& to) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A QUIC version 1 Retry packet: long header, fixed bit, type 3 (none of them protected).
bool IsRetry(const std::vector<uint8_t>& d) { return !d.empty() && (d[0] & 0xF0) == 0xF0; }
// An Initial packet (type 0) of version 1.
bool IsInitial(const std::vector<uint8_t>& d) { return !d.empty() && (d[0] & 0xF0) == 0xC0; }

// The destination connection id of a long-header packet.
std::vector<uint8_t> Dcid(const std::vector<uint8_t>& d) {
  if (d.size() < 6 || d.size() < 6u + d[5]) return {};
  return std::vector<uint8_t>(d.begin() + 6, d.begin() + 6 + d[5]);
}

// The next datagram from anyone but `skip` (empty after the socket's wait).
std::vector<uint8_t> ReceiveFromOtherThan(SilentPort& s, const sockaddr_in& skip) {
  for (;;) {
    sockaddr_in from{};
    auto d = s.Receive(&from);
    if (d.empty() || from.sin_port != skip.sin_port || from.sin_addr.s_addr != skip.sin_addr.s_addr) return d;
  }
}

// Clients of the QUIC layer itself on a registration of their own, closed at the end: they
// make real Initials to capture, or dial through a test's relay.
struct LayerClients {
  const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
  HQUIC registration = nullptr, configuration = nullptr;
  std::vector<HQUIC> clients;
  LayerClients() {
    EXPECT_TRUE(QUIC_SUCCEEDED(api->RegistrationOpen(&Net::kQuicRegistrationConfig, &registration)));
    const QUIC_SETTINGS settings = Net::QuicConnectorSettings(0);
    api->ConfigurationOpen(registration, &Net::kQuicAlpn, 1, &settings, sizeof settings, nullptr, &configuration);
    QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_NONE,
                                      QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION,
                                      nullptr};
    EXPECT_TRUE(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(configuration, &credential)));
  }
  ~LayerClients() {
    for (HQUIC c : clients) api->ConnectionClose(c);
    api->ConfigurationClose(configuration);
    api->RegistrationClose(registration);
  }
  static QUIC_STATUS OnConnection(HQUIC, void*, QUIC_CONNECTION_EVENT*) { return QUIC_STATUS_SUCCESS; }
  // Starts a new client towards the socket.
  bool Dial(const SilentPort& to) {
    HQUIC c = nullptr;
    if (QUIC_FAILED(api->ConnectionOpen(registration, &OnConnection, nullptr, &c))) return false;
    clients.push_back(c);
    char ip[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &to.address.sin_addr, ip, sizeof ip);
    return QUIC_SUCCEEDED(api->ConnectionStart(c, configuration, AF_INET, ip, static_cast<uint16_t>(to.port)));
  }
  // The first Initials of `count` new clients (each with its own connection ids).
  std::vector<std::vector<uint8_t>> Capture(size_t count) {
    SilentPort sink;
    std::vector<std::vector<uint8_t>> initials;
    std::set<int> ports;  // an earlier client may be sending its Initial again meanwhile
    while (initials.size() < count) {
      if (!Dial(sink)) break;
      for (;;) {
        sockaddr_in from{};
        auto d = sink.Receive(&from);
        if (d.empty()) return initials;
        if (!ports.insert(ntohs(from.sin_port)).second) continue;
        EXPECT_TRUE(IsInitial(d));
        initials.push_back(std::move(d));
        break;
      }
    }
    EXPECT_EQ(initials.size(), count);
    return initials;
  }
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls the log every 20 ms (each look reads the whole file).
bool WaitForText(const std::filesystem::path& p, const std::string& text) {
  return vn::test::Eventually([&] { return ReadFile(p).find(text) != std::string::npos; }, 20000, 20);
}

// Collects the transport a callback makes, once.
struct Made {
  std::mutex mutex;
  std::promise<Transport::Ptr> promise;
  std::atomic<int> calls{0};
  std::string address;
  tarvik::SSL::PeerIdentity peer;
  void Set(Transport::Ptr t, const std::string& a = {}) {
    std::lock_guard<std::mutex> lock(mutex);
    address = a;
    if (calls++ == 0) promise.set_value(std::move(t));
  }
  Transport::Ptr Get(std::chrono::seconds limit = 20s) {
    auto f = promise.get_future();
    if (f.wait_for(limit) != std::future_status::ready) return nullptr;
    return f.get();
  }
};

// Sends numbered 1 MiB messages in 128 KiB writes and expects them back (the peer echoes).
void ExpectEcho(const Transport::Ptr& t, int messages) {
  auto s = t->GetSocket();
  std::vector<uint8_t> out(kMessage), in(kMessage);
  for (int m = 0; m < messages; ++m) {
    for (size_t i = 0; i < kMessage; ++i) out[i] = static_cast<uint8_t>(i * 7 + m);
    int werr = -1, rerr = -1;
    std::thread writer([&] { EXPECT_EQ(IO::WriteAll(s, out.data(), kMessage, &werr), static_cast<int>(kMessage)); });
    EXPECT_EQ(IO::ReadAll(s, in.data(), kMessage, &rerr), static_cast<int>(kMessage));
    writer.join();
    EXPECT_EQ(werr, 0);
    EXPECT_EQ(rerr, 0);
    ASSERT_TRUE(in == out) << "message " << m << " came back changed";
  }
}

void ExpectDeadAfterTerminate(const Transport::Ptr& t) {
  t->Terminate();
  EXPECT_FALSE(t->IsConnected());
  EXPECT_EQ(t->Send("x", 1), -1);
  EXPECT_FALSE(t->Send("x", 1, [](size_t, int) {}));
  EXPECT_FALSE(t->Recv(1, [](const uint8_t*, size_t, int) {}));
  EXPECT_FALSE(t->RecvExact(1, [](const uint8_t*, size_t, int) {}));
  EXPECT_FALSE(t->RecvUntil(0, [](const uint8_t*, size_t, int) {}));
  uint8_t byte = 0;
  int err = 0;
  EXPECT_EQ(IO::ReadAll(t->GetSocket(), &byte, 1, &err), 0);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_EQ(IO::WriteAll(t->GetSocket(), &byte, 1, &err), 0);
  EXPECT_EQ(err, EPIPE);
}

class QuicTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tarvik::SSL::Initialize(); }
  vn::test::TempDir dir;
};

// An acceptor and a connector of this process, connected on loopback.
struct LocalPair {
  Net::QuicAcceptor::Ptr acceptor = Net::CreateQuicAcceptor();
  Net::QuicConnector::Ptr connector = Net::CreateQuicConnector();
  Made accepted, connected;
  int port = FreeUdpPort();
  explicit LocalPair(Net::QuicAcceptor::OnAccept onAccept = {}) {
    if (!onAccept)
      onAccept = [this](HQUIC c, HQUIC s, const std::string& ep) {
        accepted.Set(Net::CreateQuicTransport(ep, c, s, true), ep);
        return true;
      };
    EXPECT_TRUE(acceptor->Launch(tarvik::SSL::CreateContextEC("7001"), onAccept, std::to_string(port), "0.0.0.0"));
  }
  // To the acceptor's port, or another (a relay's).
  bool Dial(const std::string& host = "127.0.0.1", int to = 0) {
    return connector->Connect(host, std::to_string(to ? to : port), [this](HQUIC c, HQUIC s, const std::string& a) {
      tarvik::SSL::PeerIdentity id;
      auto t = c ? Net::CreateQuicTransport(a, c, s, false, &id) : nullptr;
      connected.peer = id;
      connected.Set(t, a);
      return c != nullptr;
    }, 0, 10000);
  }
  ~LocalPair() {
    connector->Terminate();
    if (acceptor) acceptor->Terminate();
  }
};

// The client's "ping" reaches the server, whose "pong" comes back (the ping may already be
// on its way).
void ExpectPingPong(const Transport::Ptr& client, const Transport::Ptr& server, bool pingSent = false) {
  if (!pingSent) {
    ASSERT_EQ(IO::WriteAll(client->GetSocket(), "ping", 4), 4);
  }
  char got[4];
  ASSERT_EQ(IO::ReadAll(server->GetSocket(), got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(IO::WriteAll(server->GetSocket(), "pong", 4), 4);
  ASSERT_EQ(IO::ReadAll(client->GetSocket(), got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
}

// The pair's dialled transport carries bytes both ways; both ends are terminated.
void ExpectPingPong(LocalPair& p) {
  auto client = p.connected.Get();
  ASSERT_TRUE(client);
  ASSERT_EQ(IO::WriteAll(client->GetSocket(), "ping", 4), 4);
  auto server = p.accepted.Get();
  ASSERT_TRUE(server);
  ExpectPingPong(client, server, true);
  server->Terminate();
  client->Terminate();
}

// Sends captured Initials to a port, each from a socket of its own: many source ports on a
// few loopback addresses, none of which ever completes a handshake.
struct HostileSender {
  std::vector<std::vector<uint8_t>> initials;
  std::vector<std::unique_ptr<SilentPort>> sockets;
  HostileSender(std::vector<std::vector<uint8_t>> captured, const std::vector<std::string>& addresses)
      : initials(std::move(captured)) {
    for (size_t i = 0; i < initials.size(); ++i)
      sockets.push_back(std::make_unique<SilentPort>(addresses[i % addresses.size()]));
  }
  void Send(int port) {
    for (size_t i = 0; i < initials.size(); ++i) sockets[i]->SendTo(initials[i], Loopback(port));
  }
  // What the sockets got so far (loopback delivers as it sends, so a caller that saw a later
  // answer of the server sees these): how many got anything, and how many a Retry first.
  struct Answers {
    int answered = 0, retried = 0;
  };
  Answers Take() {
    Answers a;
    std::vector<uint8_t> d(65536);
    for (auto& s : sockets) {
      const ssize_t n = ::recv(s->fd, d.data(), d.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      ++a.answered;
      a.retried += IsRetry(std::vector<uint8_t>(d.begin(), d.begin() + n));
      while (::recv(s->fd, d.data(), d.size(), MSG_DONTWAIT) > 0) {
      }
    }
    return a;
  }
};

// A UDP relay on 127.0.0.1 between one client and a server port that counts the server's
// Retry packets on the way.
struct RetryWatch {
  SilentPort front, back;
  std::atomic<int> retries{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit RetryWatch(int serverPort) {
    thread = std::thread([this, server = Loopback(serverPort)] {
      sockaddr_in client{};
      pollfd fds[2] = {{front.fd, POLLIN, 0}, {back.fd, POLLIN, 0}};
      while (!stop.load()) {
        if (::poll(fds, 2, 50) <= 0) continue;
        if (fds[0].revents & POLLIN) {
          const auto d = front.Receive(&client);
          if (!d.empty()) back.SendTo(d, server);
        }
        if ((fds[1].revents & POLLIN) && client.sin_port) {
          const auto d = back.Receive();
          if (IsRetry(d)) ++retries;
          if (!d.empty()) front.SendTo(d, client);
        }
      }
    });
  }
  ~RetryWatch() {
    stop = true;
    thread.join();
  }
};

}  // namespace

TEST(QuicSettings, EachSideAppliesItsFields) {
  struct Case {
    QUIC_SETTINGS settings;
    uint64_t flags;
    uint32_t keepAlive;
  } cases[] = {
      {Net::QuicAcceptorSettings(), 0x20C0004, 0},
      // The dialling side always pings, well inside the idle time-out.
      {Net::QuicConnectorSettings(0), 0x2010004, 1000},
      {Net::QuicConnectorSettings(-5), 0x2010004, 1000},
      {Net::QuicConnectorSettings(5000), 0x2010004, 5000},
      {Net::QuicConnectorSettings(15000), 0x2010004, 1000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.IsSetFlags, c.flags);
    EXPECT_EQ(c.settings.IdleTimeoutMs, 20000u);
    EXPECT_EQ(c.settings.PacingEnabled, 1);
    EXPECT_EQ(c.settings.KeepAliveIntervalMs, c.keepAlive);
  }
  EXPECT_EQ(Net::QuicAcceptorSettings().PeerBidiStreamCount, 1000);
  EXPECT_EQ(Net::QuicAcceptorSettings().PeerUnidiStreamCount, 1000);
}

// Our acceptor and connector in two processes, each role on each side: 1 MiB messages in
// 128 KiB writes go both ways; the sides are 1 (accepting) and 2 (dialling); the dialling
// end reads the acceptor's node id; every operation fails after Terminate.
TEST_F(QuicTest, TwoProcessesEchoInBothRoles) {
  for (const bool weAccept : {true, false}) {
    SCOPED_TRACE(weAccept ? "this process accepts" : "this process dials");
    const int port = FreeUdpPort();
    const auto log = dir / (weAccept ? "dialler.log" : "acceptor.log");
    vn::test::Child child;
    Net::QuicAcceptor::Ptr acceptor;
    Net::QuicConnector::Ptr connector;
    Made made;
    if (weAccept) {
      acceptor = Net::CreateQuicAcceptor();
      ASSERT_TRUE(acceptor->Launch(tarvik::SSL::CreateContextEC("7001"), [&](HQUIC c, HQUIC s, const std::string& ep) {
        made.Set(Net::CreateQuicTransport(ep, c, s, true), ep);
        return true;
      }, std::to_string(port), "0.0.0.0"));
      ASSERT_TRUE(child.Start({VN_QUIC_PEER, "connect", "127.0.0.1", std::to_string(port)}, log.string()));
    } else {
      ASSERT_TRUE(child.Start({VN_QUIC_PEER, "accept", std::to_string(port)}, log.string()));
      ASSERT_TRUE(WaitForText(log, "listening"));
      connector = Net::CreateQuicConnector();
      ASSERT_TRUE(connector->Connect("127.0.0.1", std::to_string(port), [&](HQUIC c, HQUIC s, const std::string& a) {
        made.Set(c ? Net::CreateQuicTransport(a, c, s, false, &made.peer) : nullptr, a);
        return c != nullptr;
      }, 0, 10000));
    }
    auto t = made.Get();
    ASSERT_TRUE(t) << ReadFile(log);
    EXPECT_EQ(t->GetKind(), 3);
    EXPECT_EQ(t->GetSide(), weAccept ? 1 : 2);
    EXPECT_EQ(made.address, weAccept ? "..." : "[127.0.0.1]:" + std::to_string(port));
    if (!weAccept) {
      EXPECT_EQ(made.peer.nodeId, 4242u);
    }
    ASSERT_TRUE(WaitForText(log, weAccept ? "side 2 node 7001" : "side 1 node 0")) << ReadFile(log);
    ExpectEcho(t, 3);
    ExpectDeadAfterTerminate(t);
    EXPECT_TRUE(WaitForText(log, "ended")) << "the peer process did not see the channel end";
    if (acceptor) acceptor->Terminate();
    if (connector) connector->Terminate();
  }
}

// Bulk transfers on loopback, one way and both ways at once, with readers that take large or
// tiny pieces (credit then goes back in steps): every byte arrives in order, more than the
// flow-control windows flow without a stall, and the kernel refuses none of the layer's
// sends (a batch of packets larger than a UDP datagram may carry is refused whole).
TEST_F(QuicTest, BulkTransfersArriveWholeWithNoSendRefused) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t readPiece;
    bool bothWays;
  } cases[] = {
      {"one way, 128 KiB reads", 24u << 20, 128u << 10, false},
      {"one way, 1000-byte reads", 12u << 20, 1000, false},
      {"both ways at once", 12u << 20, 128u << 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalPair p;
    ASSERT_TRUE(p.Dial());
    auto client = p.connected.Get();
    ASSERT_TRUE(client);
    ASSERT_EQ(IO::WriteAll(client->GetSocket(), "go", 2), 2);  // the acceptor learns of the stream
    auto server = p.accepted.Get();
    ASSERT_TRUE(server);
    char go[2];
    ASSERT_EQ(IO::ReadAll(server->GetSocket(), go, 2), 2);
    const uint64_t refusedBefore = quic::RefusedSends();
    auto pattern = [](size_t i, int side) { return static_cast<uint8_t>((i * 131 + i / 4099 + side) & 0xFF); };
    auto send = [&](const Transport::Ptr& t, int side) {
      std::vector<uint8_t> out(c.bytes);
      for (size_t i = 0; i < out.size(); ++i) out[i] = pattern(i, side);
      EXPECT_EQ(IO::WriteAll(t->GetSocket(), out.data(), out.size()), static_cast<int>(out.size()));
    };
    // Counts the bytes that differ from the pattern (0: all arrived in order).
    auto receive = [&](const Transport::Ptr& t, int side) {
      std::vector<uint8_t> in(c.readPiece);
      size_t got = 0, wrong = 0;
      while (got < c.bytes) {
        const int n = t->GetSocket()->Read(in.data(), std::min(c.readPiece, c.bytes - got), nullptr);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) wrong += in[static_cast<size_t>(i)] != pattern(got + static_cast<size_t>(i), side);
        got += static_cast<size_t>(n);
      }
      EXPECT_EQ(got, c.bytes);
      EXPECT_EQ(wrong, 0u);
    };
    std::thread clientWriter([&] { send(client, 1); });
    std::thread serverWriter;
    if (c.bothWays) serverWriter = std::thread([&] { send(server, 2); });
    std::thread clientReader;
    if (c.bothWays) clientReader = std::thread([&] { receive(client, 2); });
    receive(server, 1);
    clientWriter.join();
    if (c.bothWays) {
      serverWriter.join();
      clientReader.join();
    }
    EXPECT_EQ(quic::RefusedSends(), refusedBefore);
    server->Terminate();
    client->Terminate();
  }
}

// A refused stream (the connector's stream reaches the acceptor before any data): the
// dialling end sees its stream aborted and its connection closed.
TEST_F(QuicTest, RefusedStreamIsAbortedAndConnectionClosed) {
  std::atomic<int> offered{0};
  LocalPair p([&](HQUIC, HQUIC, const std::string& ep) {
    EXPECT_EQ(ep, "...");
    ++offered;
    return false;
  });
  ASSERT_TRUE(p.Dial());
  auto t = p.connected.Get();
  ASSERT_TRUE(t);
  auto s = t->GetSocket();
  int err = 0;
  uint8_t byte;
  EXPECT_EQ(IO::ReadAll(s, &byte, 1, &err), 0);
  EXPECT_EQ(err, ECONNRESET);
  EXPECT_TRUE(vn::test::Eventually([&] { return !t->IsConnected(); }));
  EXPECT_EQ(offered.load(), 1);
  t->Terminate();
}

// Endpoints that never answer: each attempt times out, the next is tried, and OnConnect
// finally gets null handles with the last endpoint.
TEST_F(QuicTest, SilentEndpointsTimeOutOneAfterAnother) {
  vn::test::LogCapture log;
  SilentPort a, b;
  auto connector = Net::CreateQuicConnector();
  Made made;
  Net::QuicConnector::Endpoints eps{{"127.0.0.1", std::to_string(a.port)}, {"127.0.0.1", std::to_string(b.port)}};
  ASSERT_TRUE(connector->Connect(eps, [&](HQUIC c, HQUIC s, const std::string& address) {
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(s, nullptr);
    made.Set(nullptr, address);
    return false;
  }, 0, 700));
  EXPECT_TRUE(vn::test::Eventually([&] { return made.calls.load() == 1; }));
  connector->Terminate();
  EXPECT_EQ(made.address, "[127.0.0.1]:" + std::to_string(b.port));
  EXPECT_EQ(log.Count("ConnectionStart timed out"), 2u);
  EXPECT_EQ(log.Count("Going to retry another ep..."), 1u);
  EXPECT_TRUE(log.Contains("<c:[127.0.0.1]:" + std::to_string(a.port) + ">"));
}

// Terminate during a long wait returns at once; the endpoints left are skipped and
// OnConnect runs once, with null handles.
TEST_F(QuicTest, TerminateEndsTheWaitAndSkipsTheRest) {
  vn::test::LogCapture log;
  SilentPort a, b;
  auto connector = Net::CreateQuicConnector();
  Made made;
  Net::QuicConnector::Endpoints eps{{"127.0.0.1", std::to_string(a.port)}, {"127.0.0.1", std::to_string(b.port)}};
  ASSERT_TRUE(connector->Connect(eps, [&](HQUIC c, HQUIC, const std::string& address) {
    made.Set(nullptr, address);
    return false;
  }, 0, 60000));
  std::this_thread::sleep_for(200ms);  // the attempt is waiting (if not, Terminate still skips it)
  const auto start = std::chrono::steady_clock::now();
  connector->Terminate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(made.calls.load(), 1);
  EXPECT_EQ(made.address, "[127.0.0.1]:" + std::to_string(a.port));
  EXPECT_FALSE(log.Contains("Going to retry another ep..."));
  EXPECT_FALSE(log.Contains("<c:[127.0.0.1]:" + std::to_string(b.port) + ">"));
}

TEST_F(QuicTest, LaunchOnABusyPortFails) {
  vn::test::LogCapture log;
  const int port = FreeUdpPort();
  auto first = Net::CreateQuicAcceptor();
  ASSERT_TRUE(first->Launch(tarvik::SSL::CreateContextEC("1"), [](HQUIC, HQUIC, const std::string&) { return false; },
                            std::to_string(port), "0.0.0.0"));
  auto second = Net::CreateQuicAcceptor();
  EXPECT_FALSE(second->Launch(tarvik::SSL::CreateContextEC("2"), [](HQUIC, HQUIC, const std::string&) { return false; },
                              std::to_string(port), "0.0.0.0"));
  EXPECT_TRUE(log.Contains("ListenerStart failed, 0x"));
  EXPECT_FALSE(second->Launch(tarvik::SSL::CreateContextEC("2"), [](HQUIC, HQUIC, const std::string&) { return false; },
                              "none", "0.0.0.0"));
  EXPECT_TRUE(log.Contains("Bad port 'none'"));
  second->Terminate();
  first->Terminate();
}

// The local endpoint: a port just closed by its previous user is the one the peer sees;
// a host that is not numeric leaves the connection unbound.
TEST_F(QuicTest, LocalEndpointIsThePortThePeerSees) {
  for (const bool numeric : {true, false}) {
    SCOPED_TRACE(numeric ? "numeric host" : "host name");
    SilentPort previous;  // stands for the hole puncher's socket
    const int localPort = previous.port;
    ::close(previous.fd);
    previous.fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    std::promise<int> seen;
    LocalPair p([&](HQUIC c, HQUIC, const std::string&) {
      QUIC_ADDR remote{};
      uint32_t len = sizeof remote;
      QuicHelper::QuicApiTable()->GetParam(c, QUIC_PARAM_CONN_REMOTE_ADDRESS, &len, &remote);
      seen.set_value(ntohs(remote.Ipv4.sin_port));
      return false;
    });
    EXPECT_TRUE(p.connector->SetLocalEndpoint(numeric ? "127.0.0.1" : "localhost", std::to_string(localPort)));
    ASSERT_TRUE(p.Dial());
    auto t = p.connected.Get();
    ASSERT_TRUE(t);
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    if (numeric)
      EXPECT_EQ(f.get(), localPort);
    else
      EXPECT_NE(f.get(), localPort);
    t->Terminate();
  }
}

// A reader that stops: the writer's Write fails by its time-out and closes the socket, and
// the bytes held on the way stay bounded by the flow-control windows and the send buffer.
TEST_F(QuicTest, StalledReaderMakesWriteTimeOut) {
  LocalPair p;
  ASSERT_TRUE(p.Dial());
  auto client = p.connected.Get();
  ASSERT_TRUE(client);
  auto s = client->GetSocket();
  ASSERT_EQ(IO::WriteAll(s, "x", 1), 1);
  auto server = p.accepted.Get();
  ASSERT_TRUE(server);  // and never read
  s->SetWriteTimeout(1500);
  std::vector<uint8_t> chunk(IO::kMaxChunk, 3);
  uint64_t written = 0;
  int err = 0;
  for (int i = 0; i < 1000; ++i) {
    const int n = s->Write(chunk.data(), chunk.size(), &err);
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_FALSE(s->IsConnected());
  EXPECT_LT(written, 40ull << 20) << "the writer went on long after the reader stopped";
  EXPECT_GT(written, 1ull << 20);
  server->Terminate();
  client->Terminate();
}

// The peer ends the connection while this end's socket is being destroyed: the socket's
// handler closing the connection on the event thread and the destructor meet. The
// destructor waits for that close, so nothing of the socket is touched after it is gone
// (the sanitizers report the handler's call into a destroyed socket otherwise).
TEST_F(QuicTest, SocketDestroyedWhileThePeerEndsTheConnection) {
  for (int i = 0; i < 20; ++i) {
    LocalPair p;
    std::promise<std::shared_ptr<Net::QuicSocket>> dialled;
    ASSERT_TRUE(p.connector->Connect("127.0.0.1", std::to_string(p.port), [&](HQUIC c, HQUIC st, const std::string&) {
      std::shared_ptr<Net::QuicSocket> socket;
      if (c) {
        socket = std::make_shared<Net::QuicSocket>("dialled");
        socket->Attach(c, st);
      }
      dialled.set_value(socket);
      return c != nullptr;
    }, 0, 10000));
    auto future = dialled.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto socket = future.get();
    ASSERT_TRUE(socket);
    ASSERT_EQ(IO::WriteAll(socket, "ping", 4), 4);
    auto server = p.accepted.Get();
    ASSERT_TRUE(server);
    server->Terminate();
    // The handler marks the socket closed just before it closes the connection: the
    // destructor starts while it does.
    while (socket->IsConnected()) {
    }
    socket.reset();
  }
}

// Terminate of the acceptor returns at once while a transport made through it lives, and
// that transport goes on working.
TEST_F(QuicTest, AcceptorTerminateLeavesHandedOverTransports) {
  LocalPair p;
  ASSERT_TRUE(p.Dial());
  auto client = p.connected.Get();
  ASSERT_TRUE(client);
  ASSERT_EQ(IO::WriteAll(client->GetSocket(), "ping", 4), 4);
  auto server = p.accepted.Get();
  ASSERT_TRUE(server);
  const auto start = std::chrono::steady_clock::now();
  p.acceptor->Terminate();
  p.acceptor.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ExpectPingPong(client, server, true);
  server->Terminate();
  EXPECT_TRUE(vn::test::Eventually([&] { return !client->IsConnected(); })) << "the peer did not see the connection close";
  client->Terminate();
}

// A sender replays Initials of real clients from 35 ports on each of two loopback
// addresses, twice: each address gets at most 4 half-open connections, the rest is dropped
// with a throttled warning, and a good dial meanwhile connects and carries bytes.
TEST_F(QuicTest, DialSucceedsWhileReplayedInitialsFloodTheAcceptor) {
  vn::test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  LocalPair p;
  LayerClients clients;
  HostileSender hostile(clients.Capture(70), {"127.0.0.2", "127.0.0.3"});
  hostile.Send(p.port);
  hostile.Send(p.port);
  ASSERT_TRUE(p.Dial());
  ExpectPingPong(p);
  const auto answers = hostile.Take();
  EXPECT_EQ(answers.answered, 2 * static_cast<int>(quic::kMaxHandshakingPerSource));
  EXPECT_EQ(answers.retried, 0);
  const size_t warnings = log.Count("Initial(s) of new connections");
  const auto tenSeconds = (std::chrono::steady_clock::now() - start) / 10s;
  EXPECT_GE(warnings, 1u) << log.All();
  EXPECT_LE(warnings, 1u + static_cast<size_t>(tenSeconds)) << log.All();
}

// Initials from 40 sources (4 ports on each of 10 loopback addresses) fill the acceptor's
// table more than half: 33 become half-open and the rest get a Retry; a dial meanwhile
// follows the Retry it gets (seen on its way) and connects.
TEST_F(QuicTest, DialFollowsRetryWhenTheAcceptorIsOverHalfFull) {
  LocalPair p;
  LayerClients clients;
  std::vector<std::string> addresses;
  for (int i = 10; i < 20; ++i) addresses.push_back("127.0.0." + std::to_string(i));
  HostileSender hostile(clients.Capture(40), addresses);
  hostile.Send(p.port);
  RetryWatch relay(p.port);
  ASSERT_TRUE(p.Dial("127.0.0.1", relay.front.port));
  ExpectPingPong(p);
  EXPECT_GE(relay.retries.load(), 1);
  const auto answers = hostile.Take();
  EXPECT_EQ(answers.answered, 40);
  EXPECT_EQ(answers.retried, 40 - static_cast<int>(quic::kRetryAbove + 1));
}

// ---- the acceptor's admission ---------------------------------------------------------------

namespace {

// Clients of the layer that ping every 100 ms and tell when they connected and when their
// connection ended.
struct KeptAliveClients {
  struct Client {
    HQUIC connection = nullptr;
    std::atomic<bool> connected{false}, ended{false};
  };
  const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
  HQUIC registration = nullptr, configuration = nullptr;
  std::vector<std::unique_ptr<Client>> clients;
  KeptAliveClients() {
    EXPECT_TRUE(QUIC_SUCCEEDED(api->RegistrationOpen(&Net::kQuicRegistrationConfig, &registration)));
    const QUIC_SETTINGS settings = Net::QuicConnectorSettings(100);
    api->ConfigurationOpen(registration, &Net::kQuicAlpn, 1, &settings, sizeof settings, nullptr, &configuration);
    QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_NONE,
                                      QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION,
                                      nullptr};
    EXPECT_TRUE(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(configuration, &credential)));
  }
  ~KeptAliveClients() {
    for (auto& c : clients) api->ConnectionClose(c->connection);
    api->ConfigurationClose(configuration);
    api->RegistrationClose(registration);
  }
  static QUIC_STATUS OnConnection(HQUIC, void* context, QUIC_CONNECTION_EVENT* e) {
    auto* c = static_cast<Client*>(context);
    if (e->Type == QUIC_CONNECTION_EVENT_CONNECTED) c->connected = true;
    if (e->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_PEER ||
        e->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_INITIATED_BY_TRANSPORT ||
        e->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE)
      c->ended = true;
    return QUIC_STATUS_SUCCESS;
  }
  static QUIC_STATUS OnStream(HQUIC, void*, QUIC_STREAM_EVENT*) { return QUIC_STATUS_SUCCESS; }
  // A client connected to the port (its handshake done), optionally with a stream opened.
  Client& Connect(int port, bool withStream = false) {
    clients.push_back(std::make_unique<Client>());
    Client& c = *clients.back();
    EXPECT_TRUE(QUIC_SUCCEEDED(api->ConnectionOpen(registration, &OnConnection, &c, &c.connection)));
    EXPECT_TRUE(QUIC_SUCCEEDED(api->ConnectionStart(c.connection, configuration, AF_INET, "127.0.0.1",
                                                    static_cast<uint16_t>(port))));
    EXPECT_TRUE(vn::test::Eventually([&] { return c.connected.load(); }, 5000));
    if (withStream) {
      HQUIC stream = nullptr;
      EXPECT_TRUE(QUIC_SUCCEEDED(api->StreamOpen(c.connection, QUIC_STREAM_OPEN_FLAG_NONE, &OnStream, nullptr, &stream)));
      EXPECT_TRUE(QUIC_SUCCEEDED(api->StreamStart(stream, QUIC_STREAM_START_FLAG_IMMEDIATE)));
    }
    return c;
  }
};

}  // namespace

// Connections that finish their handshake and never open a stream, kept alive by pings,
// under room for two: the third takes the place of the oldest, which is shut down, and the
// others are shut down once their first-stream time ran out.
TEST_F(QuicTest, StreamlessConnectionsGiveWayAndEndAtTheirDeadline) {
  constexpr int kFirstStreamMs = 800;
  auto admission = Net::CreateAdmission({2, 3});
  auto acceptor = Net::CreateQuicAcceptor(admission, kFirstStreamMs);
  const int port = FreeUdpPort();
  std::atomic<int> offered{0};
  ASSERT_TRUE(acceptor->Launch(tarvik::SSL::CreateContextEC("7001"),
                               [&](HQUIC, HQUIC, const std::string&) { return ++offered, false; },
                               std::to_string(port), "0.0.0.0"));
  KeptAliveClients clients;
  auto& first = clients.Connect(port);
  auto& second = clients.Connect(port);
  auto& third = clients.Connect(port);
  const auto connected = std::chrono::steady_clock::now();
  EXPECT_TRUE(vn::test::Eventually([&] { return first.ended.load(); }, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(kFirstStreamMs / 2));
  EXPECT_FALSE(second.ended.load());
  EXPECT_FALSE(third.ended.load());
  EXPECT_EQ(admission->GaveWay(), 1u);
  EXPECT_TRUE(vn::test::Eventually([&] { return second.ended.load() && third.ended.load(); }, 5000));
  EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(kFirstStreamMs / 2));
  EXPECT_TRUE(vn::test::Eventually([&] { return admission->InProgress() == 0; }, 2000));
  EXPECT_EQ(offered.load(), 0);
  acceptor->Terminate();
}

// The place goes with the accepted stream: while the callee holds it, marked silent (the
// peer owes its first message), a newer connection takes it and the callee's give-way
// ends the transport; with the place released, the admission counts nothing.
TEST_F(QuicTest, AcceptedStreamKeepsItsPlaceUntilItsHolderLetsGo) {
  auto admission = Net::CreateAdmission({1, 4});
  auto acceptor = Net::CreateQuicAcceptor(admission, 5000);
  const int port = FreeUdpPort();
  auto closer = Core::WorkLoop::Create("test:close");
  closer->Start(1);
  std::mutex mutex;
  std::vector<Transport::Ptr> accepted;
  std::vector<Net::Admission::Ticket> places;
  ASSERT_TRUE(acceptor->Launch(
      tarvik::SSL::CreateContextEC("7001"),
      [&](HQUIC c, HQUIC s, const std::string& ep, Net::Admission::Ticket place) {
        auto t = Net::CreateQuicTransport(ep, c, s, true);
        if (!t || !place) return false;
        place->Silent([closer, socket = std::weak_ptr<IO::Socket>(t->GetSocket())] {
          closer->Post([socket] {
            if (auto s = socket.lock()) s->Close();
          });
        });
        std::lock_guard<std::mutex> lock(mutex);
        accepted.push_back(t);
        places.push_back(std::move(place));
        return true;
      },
      std::to_string(port), "0.0.0.0"));
  KeptAliveClients clients;
  auto& streamed = clients.Connect(port, true);
  ASSERT_TRUE(vn::test::Eventually([&] { return std::lock_guard<std::mutex>(mutex), accepted.size() == 1; }, 5000));
  EXPECT_EQ(admission->InProgress(), 1);
  clients.Connect(port);
  EXPECT_TRUE(vn::test::Eventually([&] { return streamed.ended.load(); }, 5000));
  EXPECT_EQ(admission->GaveWay(), 1u);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_FALSE(accepted[0]->IsConnected());
    accepted[0]->Terminate();
    places.clear();
  }
  acceptor->Terminate();
  EXPECT_TRUE(vn::test::Eventually([&] { return admission->InProgress() == 0; }, 2000));
  closer->Terminate(false);
}

// ---- the QUIC layer itself ---------------------------------------------------------------

namespace {

struct LayerListener {
  const QUIC_API_TABLE* api = QuicHelper::QuicApiTable();
  HQUIC registration = nullptr, configuration = nullptr, listener = nullptr;
  std::atomic<int> offered{0};
  LayerListener() {
    EXPECT_TRUE(QUIC_SUCCEEDED(api->RegistrationOpen(&Net::kQuicRegistrationConfig, &registration)));
    const QUIC_SETTINGS settings = Net::QuicAcceptorSettings();
    api->ConfigurationOpen(registration, &Net::kQuicAlpn, 1, &settings, sizeof settings, nullptr, &configuration);
    std::vector<uint8_t> cert, key;
    EXPECT_TRUE(Net::QuicCertificateDer(tarvik::SSL::CreateContextEC("3"), cert, key));
    QUIC_CERTIFICATE_DER der{cert.data(), static_cast<uint32_t>(cert.size()), key.data(),
                             static_cast<uint32_t>(key.size())};
    QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_CERTIFICATE_DER, 0, &der};
    EXPECT_TRUE(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(configuration, &credential)));
    api->ListenerOpen(registration, &LayerListener::OnListener, this, &listener);
    QUIC_ADDR any{};
    any.Ipv4.sin_family = AF_INET;
    any.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_TRUE(QUIC_SUCCEEDED(api->ListenerStart(listener, &Net::kQuicAlpn, 1, &any)));
  }
  ~LayerListener() {
    api->ListenerClose(listener);
    api->ConfigurationClose(configuration);
    api->RegistrationClose(registration);
  }
  static QUIC_STATUS OnConnection(HQUIC c, void*, QUIC_CONNECTION_EVENT* e) {
    if (e->Type == QUIC_CONNECTION_EVENT_SHUTDOWN_COMPLETE) QuicHelper::QuicApiTable()->ConnectionClose(c);
    return QUIC_STATUS_SUCCESS;
  }
  static QUIC_STATUS OnListener(HQUIC, void* context, QUIC_LISTENER_EVENT* e) {
    auto* self = static_cast<LayerListener*>(context);
    ++self->offered;
    HQUIC c = e->NEW_CONNECTION.Connection;
    self->api->SetCallbackHandler(c, reinterpret_cast<void*>(&OnConnection), nullptr);
    return self->api->ConnectionSetConfiguration(c, self->configuration);
  }
};

}  // namespace

// The listener's bounds on half-open connections, fed Initials of real clients from chosen
// sources (its answers go to those sources):
// - an empty datagram means nothing;
// - one source gets at most 4 half-open connections; a repeated Initial goes to its
//   connection, not to a new one;
// - beyond 32 half-open connections an Initial without a token gets a Retry, no connection;
// - a client that follows the Retry gets a connection (its token proves its address), and
//   the same token from another source is refused with a CONNECTION_CLOSE;
// - at 64 half-open connections further Initials are dropped.
TEST_F(QuicTest, ListenerBoundsHalfOpenConnections) {
  LayerListener l;
  LayerClients clients;
  auto inject = [&](const std::vector<uint8_t>& d, const QUIC_ADDR& from) {
    EXPECT_TRUE(QUIC_SUCCEEDED(quic::InjectDatagram(l.listener, d.data(), d.size(), from)));
  };
  const auto initials = clients.Capture(6 + 40);
  QUIC_ADDR nowhere{};
  nowhere.Ipv4 = Loopback(9);
  inject({}, nowhere);
  inject(initials[0], nowhere);
  inject(initials[0], nowhere);
  EXPECT_EQ(l.offered.load(), 1);
  for (int i = 1; i < 6; ++i) inject(initials[i], nowhere);
  const int perSource = static_cast<int>(quic::kMaxHandshakingPerSource);
  EXPECT_EQ(l.offered.load(), perSource);

  std::vector<std::unique_ptr<SilentPort>> sources;
  for (int i = 0; i < 40; ++i) {
    sources.push_back(std::make_unique<SilentPort>("127.0.2." + std::to_string(i + 1)));
    inject(initials[6 + i], sources.back()->Address());
  }
  const int direct = static_cast<int>(quic::kRetryAbove) + 1;
  EXPECT_EQ(l.offered.load(), direct);
  int retried = 0;
  for (auto& source : sources) retried += IsRetry(source->Receive());
  EXPECT_EQ(retried, 40 - (direct - perSource));

  int followed = 0;
  bool dropped = false;
  for (int i = 0; i < 40 && !dropped; ++i) {
    SilentPort relay("127.0.3." + std::to_string(i + 1));
    ASSERT_TRUE(clients.Dial(relay));
    sockaddr_in client{};
    const auto first = relay.Receive(&client);
    ASSERT_TRUE(IsInitial(first));
    inject(first, relay.Address());
    // The listener answered before the injection returned; the client may be sending its
    // Initial again meanwhile.
    relay.SetWait(1000);
    const auto retry = ReceiveFromOtherThan(relay, client);
    if (retry.empty()) {
      dropped = true;
      break;
    }
    ASSERT_TRUE(IsRetry(retry));
    relay.SetWait(5000);
    relay.SendTo(retry, client);
    std::vector<uint8_t> second;  // the Initial with the token, to the Retry's connection id
    do second = relay.Receive();
    while (!second.empty() && Dcid(second) == Dcid(first));
    ASSERT_TRUE(IsInitial(second));
    const int before = l.offered.load();
    if (i == 0) {
      SilentPort other("127.0.4.1");
      inject(second, other.Address());
      EXPECT_TRUE(IsInitial(other.Receive())) << "no CONNECTION_CLOSE for a token of another source";
      EXPECT_EQ(l.offered.load(), before);
    }
    inject(second, relay.Address());
    EXPECT_EQ(l.offered.load(), before + 1);
    ++followed;
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(followed, static_cast<int>(quic::kMaxHandshaking) - direct);
  EXPECT_EQ(l.offered.load(), static_cast<int>(quic::kMaxHandshaking));
}

// ---- against quic-go ----------------------------------------------------------------------

namespace {

class GoPeerTest : public QuicTest {
 protected:
  void SetUp() override {
    if (std::string(VN_GO_QUIC_PEER).empty() || !vn::test::HaveProgram(VN_GO_QUIC_PEER))
      GTEST_SKIP() << "the Go QUIC peer is not built (golang-go and quic-go are not installed)";
  }
  // Starts the Go peer; a listening peer is waited for.
  bool Start(vn::test::Child& child, const std::filesystem::path& log, const std::vector<std::string>& args) {
    std::vector<std::string> argv{VN_GO_QUIC_PEER};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!child.Start(argv, log.string())) return false;
    return args[0] != "-listen" || WaitForText(log, "listening");
  }
  Transport::Ptr Dial(Net::QuicConnector::Ptr& connector, Made& made, int port) {
    connector = Net::CreateQuicConnector();
    EXPECT_TRUE(connector->Connect("127.0.0.1", std::to_string(port), [&](HQUIC c, HQUIC s, const std::string& a) {
      made.Set(c ? Net::CreateQuicTransport(a, c, s, false, &made.peer) : nullptr, a);
      return c != nullptr;
    }, 0, 10000));
    return made.Get();
  }
  Net::QuicAcceptor::Ptr Accept(Made& made, int port) {
    auto acceptor = Net::CreateQuicAcceptor();
    EXPECT_TRUE(acceptor->Launch(tarvik::SSL::CreateContextEC("9"), [&](HQUIC c, HQUIC s, const std::string& ep) {
      made.Set(Net::CreateQuicTransport(ep, c, s, true), ep);
      return true;
    }, std::to_string(port), "0.0.0.0"));
    return acceptor;
  }
};

// Reads until the stream ends; the end's error in *end.
std::string ReadToEnd(const Transport::Ptr& t, int* end) {
  std::string all;
  char buf[4096];
  for (;;) {
    const int n = t->GetSocket()->Read(buf, sizeof buf, end);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

TEST_F(GoPeerTest, EchoInBothRoles) {
  for (const bool weAccept : {true, false}) {
    SCOPED_TRACE(weAccept ? "this process accepts" : "this process dials");
    const int port = FreeUdpPort();
    const auto log = dir / (weAccept ? "go-client.log" : "go-server.log");
    vn::test::Child go;
    Made made;
    Net::QuicAcceptor::Ptr acceptor;
    Net::QuicConnector::Ptr connector;
    Transport::Ptr t;
    if (weAccept) {
      acceptor = Accept(made, port);
      ASSERT_TRUE(Start(go, log, {"-dial", "127.0.0.1:" + std::to_string(port)}));
      ASSERT_TRUE(WaitForText(log, "connected")) << ReadFile(log);
      t = made.Get();
      ASSERT_TRUE(t) << ReadFile(log);
      char greeting[3];
      ASSERT_EQ(IO::ReadAll(t->GetSocket(), greeting, 3), 3);
      EXPECT_EQ(std::string(greeting, 3), "go\n");
    } else {
      ASSERT_TRUE(Start(go, log, {"-listen", "127.0.0.1:" + std::to_string(port)}));
      t = Dial(connector, made, port);
      ASSERT_TRUE(t) << ReadFile(log);
      EXPECT_EQ(made.peer.nodeId, 7u);
    }
    ExpectEcho(t, 2);
    t->Terminate();
    if (acceptor) acceptor->Terminate();
    if (connector) connector->Terminate();
  }
}

// A peer with another application protocol gets no connection, in either role.
TEST_F(GoPeerTest, OtherAlpnIsRefused) {
  for (const bool weAccept : {true, false}) {
    SCOPED_TRACE(weAccept ? "this process accepts" : "this process dials");
    const int port = FreeUdpPort();
    const auto log = dir / (weAccept ? "go-client.log" : "go-server.log");
    vn::test::Child go;
    Made made;
    if (weAccept) {
      auto acceptor = Accept(made, port);
      ASSERT_TRUE(Start(go, log, {"-dial", "127.0.0.1:" + std::to_string(port), "-alpn", "other"}));
      EXPECT_TRUE(WaitForText(log, "dial failed")) << ReadFile(log);
      EXPECT_EQ(made.calls.load(), 0);
      acceptor->Terminate();
    } else {
      ASSERT_TRUE(Start(go, log, {"-listen", "127.0.0.1:" + std::to_string(port), "-alpn", "other"}));
      Net::QuicConnector::Ptr connector;
      EXPECT_FALSE(Dial(connector, made, port));
      EXPECT_EQ(made.calls.load(), 1);
      EXPECT_EQ(ReadFile(log).find("stream"), std::string::npos);
      connector->Terminate();
    }
  }
}

// A datagram stays out of the byte stream, the bytes before the peer's FIN are all read
// before the end is reported, and further streams of the peer are refused.
TEST_F(GoPeerTest, DatagramFinAndExtraStreams) {
  for (const bool weAccept : {true, false}) {
    SCOPED_TRACE(weAccept ? "this process accepts" : "this process dials");
    vn::test::LogCapture capture;
    const int port = FreeUdpPort();
    const auto log = dir / (weAccept ? "go-client.log" : "go-server.log");
    vn::test::Child go;
    Made made;
    Net::QuicAcceptor::Ptr acceptor;
    Net::QuicConnector::Ptr connector;
    Transport::Ptr t;
    if (weAccept) {
      acceptor = Accept(made, port);
      ASSERT_TRUE(Start(go, log, {"-dial", "127.0.0.1:" + std::to_string(port), "-mode", "misc"}));
      t = made.Get();
    } else {
      ASSERT_TRUE(Start(go, log, {"-listen", "127.0.0.1:" + std::to_string(port), "-mode", "misc"}));
      t = Dial(connector, made, port);
    }
    ASSERT_TRUE(t) << ReadFile(log);
    ASSERT_TRUE(WaitForText(log, "fin sent")) << ReadFile(log);
    int end = 0;
    EXPECT_EQ(ReadToEnd(t, &end), "hello last bytes");
    EXPECT_EQ(end, ECONNRESET);
    EXPECT_FALSE(t->IsConnected());
    const std::string peer = ReadFile(log);
    EXPECT_NE(peer.find("datagram sent"), std::string::npos) << peer;
    EXPECT_TRUE(vn::test::Eventually([&] { return capture.Contains("Dropped a datagram of 8 bytes"); }));
    EXPECT_NE(peer.find("extra bidi refused"), std::string::npos) << peer;
    EXPECT_EQ(peer.find("extra bidi answered"), std::string::npos) << peer;
    t->Terminate();
    if (acceptor) acceptor->Terminate();
    if (connector) connector->Terminate();
  }
}

// A peer that stops reading: Write fails by the default send time-out (10 s) with
// ETIMEDOUT, having handed over a bounded amount.
TEST_F(GoPeerTest, PeerThatStopsReadingMakesWriteFail) {
  const int port = FreeUdpPort();
  const auto log = dir / "go-server.log";
  vn::test::Child go;
  ASSERT_TRUE(Start(go, log, {"-listen", "127.0.0.1:" + std::to_string(port), "-mode", "stall"}));
  Made made;
  Net::QuicConnector::Ptr connector;
  auto t = Dial(connector, made, port);
  ASSERT_TRUE(t) << ReadFile(log);
  auto s = t->GetSocket();
  std::vector<uint8_t> chunk(IO::kMaxChunk, 5);
  uint64_t written = 0;
  int err = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    const int n = s->Write(chunk.data(), chunk.size(), &err);
    if (n <= 0) break;
    written += static_cast<uint64_t>(n);
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_GE(took, 9s);
  EXPECT_LT(written, 40ull << 20);
  EXPECT_FALSE(t->IsConnected());
  t->Terminate();
  connector->Terminate();
}
