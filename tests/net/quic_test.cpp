// The QUIC socket, acceptor and connector: against a second process of ours, against an
// independent QUIC stack (the Go peer in tests/services/quicpeer), and the connector's
// failure paths.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/IO/Transport.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "hubmodule/shared/common/Net/QuicSocket.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "tests/net/LogCapture.h"
#include "tests/net/Peers.h"
#include "tests/support/TempDir.h"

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

// A bound UDP socket on 127.0.0.1 that never answers.
struct SilentPort {
  int fd = -1;
  int port = 0;
  SilentPort() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitForText(const std::filesystem::path& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ReadFile(p).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

template <typename F>
bool WaitFor(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Collects the transport a callback makes, once.
struct Made {
  std::mutex mutex;
  std::promise<Transport::Ptr> promise;
  std::atomic<int> calls{0};
  std::string address;
  SSL::PeerIdentity peer;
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
  static void SetUpTestSuite() { SSL::Initialize(); }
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
    EXPECT_TRUE(acceptor->Launch(SSL::CreateContextEC("7001"), onAccept, std::to_string(port), "0.0.0.0"));
  }
  bool Dial(const std::string& host = "127.0.0.1") {
    return connector->Connect(host, std::to_string(port), [this](HQUIC c, HQUIC s, const std::string& a) {
      SSL::PeerIdentity id;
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
      ASSERT_TRUE(acceptor->Launch(SSL::CreateContextEC("7001"), [&](HQUIC c, HQUIC s, const std::string& ep) {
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
  EXPECT_TRUE(WaitFor([&] { return !t->IsConnected(); }));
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
  EXPECT_TRUE(WaitFor([&] { return made.calls.load() == 1; }));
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
  ASSERT_TRUE(first->Launch(SSL::CreateContextEC("1"), [](HQUIC, HQUIC, const std::string&) { return false; },
                            std::to_string(port), "0.0.0.0"));
  auto second = Net::CreateQuicAcceptor();
  EXPECT_FALSE(second->Launch(SSL::CreateContextEC("2"), [](HQUIC, HQUIC, const std::string&) { return false; },
                              std::to_string(port), "0.0.0.0"));
  EXPECT_TRUE(log.Contains("ListenerStart failed, 0x"));
  EXPECT_FALSE(second->Launch(SSL::CreateContextEC("2"), [](HQUIC, HQUIC, const std::string&) { return false; },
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
  char got[4];
  ASSERT_EQ(IO::ReadAll(server->GetSocket(), got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "ping");
  ASSERT_EQ(IO::WriteAll(server->GetSocket(), "pong", 4), 4);
  ASSERT_EQ(IO::ReadAll(client->GetSocket(), got, 4), 4);
  EXPECT_EQ(std::string(got, 4), "pong");
  server->Terminate();
  EXPECT_TRUE(WaitFor([&] { return !client->IsConnected(); })) << "the peer did not see the connection close";
  client->Terminate();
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
    EXPECT_TRUE(Net::QuicCertificateDer(SSL::CreateContextEC("3"), cert, key));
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

// Clients whose handshakes stall after their Initial (the listener's answers go nowhere):
// (and before them an empty datagram, which must not upset the listener)
// a listener keeps at most 64 handshakes at a time and drops further Initials; a repeated
// Initial goes to its connection, not to a new one.
TEST_F(QuicTest, ListenerKeepsAtMost64Handshakes) {
  LayerListener l;
  const QUIC_API_TABLE* api = l.api;
  HQUIC registration = nullptr, configuration = nullptr;
  ASSERT_TRUE(QUIC_SUCCEEDED(api->RegistrationOpen(&Net::kQuicRegistrationConfig, &registration)));
  const QUIC_SETTINGS settings = Net::QuicConnectorSettings(0);
  api->ConfigurationOpen(registration, &Net::kQuicAlpn, 1, &settings, sizeof settings, nullptr, &configuration);
  QUIC_CREDENTIAL_CONFIG credential{QUIC_CREDENTIAL_TYPE_NONE,
                                    QUIC_CREDENTIAL_FLAG_CLIENT | QUIC_CREDENTIAL_FLAG_NO_CERTIFICATE_VALIDATION,
                                    nullptr};
  ASSERT_TRUE(QUIC_SUCCEEDED(api->ConfigurationLoadCredential(configuration, &credential)));
  SilentPort capture;
  timeval tv{5, 0};
  ::setsockopt(capture.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  QUIC_ADDR nowhere{};
  nowhere.Ipv4.sin_family = AF_INET;
  nowhere.Ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  nowhere.Ipv4.sin_port = htons(9);
  std::vector<HQUIC> clients;
  std::vector<uint8_t> initial(2048);
  // An empty datagram is legal UDP and means nothing.
  EXPECT_TRUE(QUIC_SUCCEEDED(quic::InjectDatagram(l.listener, initial.data(), 0, nowhere)));
  for (int i = 0; i < 80; ++i) {
    HQUIC c = nullptr;
    api->ConnectionOpen(registration, &LayerListener::OnConnection, nullptr, &c);
    clients.push_back(c);
    ASSERT_TRUE(QUIC_SUCCEEDED(api->ConnectionStart(c, configuration, AF_INET, "127.0.0.1", capture.port)));
    const ssize_t n = ::recv(capture.fd, initial.data(), initial.size(), 0);
    ASSERT_GT(n, 0);
    quic::InjectDatagram(l.listener, initial.data(), static_cast<size_t>(n), nowhere);
    if (i == 0) {
      quic::InjectDatagram(l.listener, initial.data(), static_cast<size_t>(n), nowhere);
      EXPECT_EQ(l.offered.load(), 1);
    }
  }
  EXPECT_EQ(l.offered.load(), static_cast<int>(quic::kMaxHandshaking));
  for (HQUIC c : clients) api->ConnectionClose(c);
  api->ConfigurationClose(configuration);
  api->RegistrationClose(registration);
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
    EXPECT_TRUE(acceptor->Launch(SSL::CreateContextEC("9"), [&](HQUIC c, HQUIC s, const std::string& ep) {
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
    EXPECT_TRUE(WaitFor([&] { return capture.Contains("Dropped a datagram of 8 bytes"); }));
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
