// The channel broker against small peers on loopback: TLS listeners and diallers speaking
// the channel handshake (genuine ones and impostors), the stand-in hub's relay, and the
// replies the hub receives, byte for byte. Hub commands are handed to the protocol as the
// hub connection would; every text the protocol sends is recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hubmodule/hub/ChannelWire.h"
#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/ConnectionsInternal.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Net/SSLSocket.h"
#include "hubmodule/shared/common/Platform.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "rdc/connection/RDCConnection.h"
#include "rdc/host/RDCServer.h"
#include "rdc/session/RDCClientBackend.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/LoopbackStun.h"
#include "tests/support/RelayHub.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

using namespace kelmark::vn2::hubmodule;
using tarvik::IO::Transport;

constexpr int kWaitMs = 20000;

// A transport's next message up to its zero byte; "" on failure or after ms.
std::string ReadMessage(const Transport::Ptr& t, int ms = kWaitMs) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto future = done->get_future();
  t->RecvUntil(0, [done](const uint8_t* data, size_t n, int error) {
    done->set_value(error || !n ? std::string() : std::string(reinterpret_cast<const char*>(data), n));
  });
  if (future.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return "timeout";
  return future.get();
}

// The text and its zero byte.
std::string Z(const std::string& text) { return text + std::string(1, '\0'); }

bool SendText(const Transport::Ptr& t, const std::string& text) {
  return t->Send(text.data(), text.size()) == static_cast<int>(text.size());
}

// A port on 127.0.0.1 where nothing listens.
std::string ClosedPort() {
  uint16_t port = 0;
  const int fd = vn::e2e::ListenLoopback(port);
  ::close(fd);
  return std::to_string(port);
}

// The process's open file descriptors.
size_t OpenDescriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(fds), end(fds)));
}

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
    tarvik::SSL::Initialize();
    // Each test owns a module of its own, made after its settings home; the accessors serve
    // it. Hosting is granted in the tests that host; the others run without a gate.
    module = std::make_unique<HubModule>();
    Nodes::instance().set_own_node_id("7");
    Protocol::Hooks hooks;
    hooks.send = [this](const std::string& text) {
      std::lock_guard<std::mutex> lock(m);
      sent.push_back(text);
      changed.notify_all();
      return true;
    };
    hooks.schedule_ping = [](int) {};
    Protocol::instance().set_hooks(hooks);
  }

  // What a test leaves behind (channels, groups, listeners) goes as it would on hub loss,
  // without waiting for a "chan_stop" and without the process-wide host, so the next test
  // starts from empty tables.
  void TearDown() override {
    auto hooks = Connections::instance().default_hooks();
    hooks.host = [] { return std::shared_ptr<RDCServer>(); };
    hooks.may_wait_for_stop = [] { return false; };
    Connections::instance().set_hooks(hooks);
    Connections::instance().close_all();
    std::set<std::string> ids;
    EXPECT_TRUE(vn::test::Eventually([&] { return !Connections::instance().find_channels("9", &ids, nullptr); }));
    module.reset();
  }

  // A hub command as the hub connection hands it over.
  void Hub(const std::string& text) { Protocol::instance().process(text); }

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(m);
    return sent;
  }
  // Waits for the text to have been sent (count times).
  bool WaitSent(const std::string& text, size_t count = 1, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      return static_cast<size_t>(std::count(sent.begin(), sent.end(), text)) >= count;
    });
  }
  bool WaitSentCount(size_t n, int ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(m);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sent.size() >= n; });
  }
  std::string Listen() {
    std::string port = "0";
    EXPECT_TRUE(Connections::instance().setup(port));
    return port;
  }

  vn::test::TempDir home;
  std::unique_ptr<HubModule> module;  // the test's own, made in SetUp
  std::mutex m;
  std::condition_variable changed;
  std::vector<std::string> sent;
};

// A TLS listener on loopback as node `id`, answering one handshake with `answer` (empty:
// the handshake message it is sent, with its own "nid"; "-": nothing at all).
struct Listener {
  explicit Listener(std::string id, std::string answer = "") : id(std::move(id)) {
    fd = vn::e2e::ListenLoopback(port);
    worker = std::thread([this, answer] {
      transport = vn::e2e::AcceptTls(fd, this->id);
      if (!transport) return;
      received = ReadMessage(transport);
      if (answer == "-") return;
      wire::Handshake h;
      const auto* d = reinterpret_cast<const uint8_t*>(received.data());
      if (!answer.empty()) SendText(transport, answer);
      else if (wire::ParseHandshake(d, received.size(), h)) SendText(transport, wire::HandshakeMessage(h.chid, this->id));
    });
  }
  ~Listener() {
    ::shutdown(fd, SHUT_RDWR);
    if (worker.joinable()) worker.join();
    if (transport) transport->Terminate();
    ::close(fd);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  std::string id;
  uint16_t port = 0;
  int fd = -1;
  std::thread worker;
  Transport::Ptr transport;
  std::string received;
};

TEST_F(ConnectionsTest, DirectChannelAcknowledgesEachAddressThenReportsOk) {
  Listener peer("9");
  const std::string refused = "127.0.0.1:" + ClosedPort();
  Hub(R"({"_":"chan_tcp","_t":"T1","chid":17,"peer_nid":"9","addr":[")" + refused + R"(",")" + peer.address() +
      R"("]})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"ok","_t":"T1","chid":17})"));
  EXPECT_EQ(Sent(), (std::vector<std::string>{
                        R"({"_":"chan_tcp","_e":"ack","_t":"T1","addr":")" + refused + R"(","chid":17})",
                        R"({"_":"chan_tcp","_e":"ack","_t":"T1","addr":")" + peer.address() + R"(","chid":17})",
                        R"({"_":"chan_tcp","_e":"ok","_t":"T1","chid":17})"}));
  EXPECT_EQ(peer.received, Z("{\"chid\":\"17\",\"nid\":\"7\"}"));
  std::set<std::string> types, ids;
  EXPECT_TRUE(Connections::instance().find_channels("9", &ids, &types));
  EXPECT_EQ(types, std::set<std::string>{"direct"});
  EXPECT_EQ(ids, std::set<std::string>{"17"});
}

// A peer the directory reaches over QUIC is dialled over QUIC first; when that fails the
// channel goes on over TCP in its own place and is answered. Here the one confirmed address
// is this computer's own listener (node 7, not 9), so both attempts fail, each acknowledged.
TEST_F(ConnectionsTest, FailedQuicAttemptsFallBackToTcpAndAreAnswered) {
  const std::string own = "127.0.0.1:" + Listen();
  Nodes::Hooks probes;
  probes.probe_tcp = probes.probe_quic = [](const std::string&, const std::string&, const std::string&) {
    return true;
  };
  Nodes::instance().set_hooks(probes);
  Hub(R"({"_":"hs_info","info":{"nodes":{"9":{"st":"onl","func":["quic"],"addr":{")" + own + R"(":{}}}}}})");
  Nodes::instance().wait_idle();
  ASSERT_TRUE(Nodes::instance().is_reachable("9", kReachQuic));

  Hub(R"({"_":"chan_tcp","_t":"TQ","chid":31,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"connect_error","_t":"TQ","chid":31})"));
  const std::string ack = R"({"_":"chan_tcp","_e":"ack","_t":"TQ","addr":")" + own + R"(","chid":31})";
  EXPECT_EQ(Sent(), (std::vector<std::string>{ack, ack, R"({"_":"chan_tcp","_e":"connect_error","_t":"TQ","chid":31})"}));
  std::string gid;
  EXPECT_TRUE(vn::test::Eventually([&] { return !Connections::instance().get_channel("31", gid, gid); }));
}

TEST_F(ConnectionsTest, DiallingRefusesImpostorsAndBadAnswers) {
  // A listener whose certificate names another node is a failed attempt: the next address,
  // the genuine peer, still gets through.
  {
    Listener impostor("8"), genuine("9");
    Hub(R"({"_":"chan_tcp","_t":"T2","chid":20,"peer_nid":"9","addr":[")" + impostor.address() + R"(",")" +
        genuine.address() + R"("]})");
    ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"ok","_t":"T2","chid":20})"));
    EXPECT_EQ(impostor.received, "");  // never told anything
  }
  // A genuine certificate but an answer that does not fit fails the channel.
  struct Case {
    const char* chid;
    std::string answer;
  } cases[] = {
      {"21", Z("{\"chid\":\"21\",\"nid\":\"8\"}")},  // another node's answer
      {"22", Z("{\"chid\":22,\"nid\":\"9\"}")},      // the id as a number
      {"23", Z("{\"chid\":\"99\",\"nid\":\"9\"}")},  // another channel
      {"24", Z("not json")},
  };
  for (const auto& c : cases) {
    Listener peer("9", c.answer);
    Hub(std::string(R"({"_":"chan_tcp","_t":"T","chid":)") + c.chid + R"(,"peer_nid":"9","addr":[")" +
        peer.address() + R"("]})");
    EXPECT_TRUE(WaitSent(std::string(R"({"_":"chan_tcp","_e":"connect_error","_t":"T","chid":)") + c.chid + "}"))
        << c.chid;
    std::string gid;
    EXPECT_TRUE(vn::test::Eventually([&] { return !Connections::instance().get_channel(c.chid, gid, gid); })) << c.chid;
  }
}

TEST_F(ConnectionsTest, SilentPeerIsCutAfterTheHandshakeTimeOut) {
  Connections::instance().set_handshake_timeout_ms(300);
  Listener silent("9", "-");
  Hub(R"({"_":"chan_tcp","_t":"T3","chid":30,"peer_nid":"9","addr":[")" + silent.address() + R"("]})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"connect_error","_t":"T3","chid":30})"));
  // The listener's transport sees its end close.
  EXPECT_EQ(ReadMessage(silent.transport), "");
}

TEST_F(ConnectionsTest, AcceptingAnswersOnlyTheAnnouncedPeerOnce) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(Listen()));
  Hub(R"({"_":"chan_accept","_t":"TA","chid":5,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"ok","_t":"TA","chid":5})"));

  // Strangers get nothing back: a wrong node, a channel never announced.
  for (const std::string& hello : {Z("{\"chid\":\"5\",\"nid\":\"8\"}"),
                                   Z("{\"chid\":\"6\",\"nid\":\"9\"}"),
                                   Z("{\"chid\":\"5\"}"), Z("]")}) {
    auto t = vn::e2e::ConnectTls(port, "9");
    ASSERT_TRUE(t);
    ASSERT_TRUE(SendText(t, hello));
    EXPECT_EQ(ReadMessage(t), "") << hello;
    t->Terminate();
  }
  // The genuine peer (the channel id as a number is accepted on this side).
  uint64_t server_node = 0;
  auto genuine = vn::e2e::ConnectTls(port, "9", &server_node);
  ASSERT_TRUE(genuine);
  EXPECT_EQ(server_node, 7u);
  ASSERT_TRUE(SendText(genuine, Z("{\"chid\":5,\"nid\":\"9\"}")));
  EXPECT_EQ(ReadMessage(genuine), Z("{\"chid\":\"5\",\"nid\":\"7\"}"));
  ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"ok","_t":"TA","chid":5})"));
  std::set<std::string> types;
  EXPECT_TRUE(Connections::instance().find_channels("9", types));
  EXPECT_EQ(types, std::set<std::string>{"direct"});

  // A second transport for the same channel does not replace the first.
  auto second = vn::e2e::ConnectTls(port, "9");
  ASSERT_TRUE(second);
  ASSERT_TRUE(SendText(second, wire::HandshakeMessage("5", "9")));
  EXPECT_EQ(ReadMessage(second), "");
  second->Terminate();
  // A second "chan_accept" for the channel is refused.
  Hub(R"({"_":"chan_accept","_t":"TB","chid":5,"peer_nid":"9"})");
  EXPECT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"error","_t":"TB","chid":5})"));
  genuine->Terminate();
}

// True when the peer closed the connection (or reset it) within ms.
bool ClosedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char byte;
  return ::poll(&p, 1, ms) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A stranger on two addresses opens idle connections as fast as it can (up to a few
// hundred held open at once) while a good peer from a third address connects: the good
// peer's TLS handshake must not wait for the flood's handshake deadlines, the process must
// not grow a thread per connection, and the flood past its share is closed at once.
TEST_F(ConnectionsTest, AGoodPeerGetsThroughWhileAStrangerFloodsTheListener) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(Listen()));
  Hub(R"({"_":"chan_accept","_t":"TF","chid":8,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"ok","_t":"TF","chid":8})"));
  const size_t before = vn::test::ThreadNames().size();

  constexpr size_t kHeld = 300;
  std::mutex fm;
  std::deque<int> flood;  // held open, oldest first
  std::atomic<size_t> opened{0}, most{0};
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    const char* sources[] = {"127.0.0.2", "127.0.0.3"};
    for (size_t i = 0; !stop.load(); ++i) {
      const int fd = vn::e2e::ConnectFrom(sources[i % 2], port);
      if (fd >= 0) {
        std::lock_guard<std::mutex> lock(fm);
        flood.push_back(fd);
        if (flood.size() > kHeld) {
          ::close(flood.front());
          flood.pop_front();
        }
        ++opened;
      }
      most.store(std::max(most.load(), vn::test::ThreadNames().size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  ASSERT_TRUE(vn::test::Eventually([&] { return opened.load() >= 100; }));

  auto good = std::async(std::launch::async, [port] {
    uint64_t node = 0;
    auto t = vn::e2e::ConnectTls(port, "9", &node);
    return std::make_pair(t, node);
  });
  // Generous, yet well short of the 10 s a flood connection may hold its place.
  const bool in_time = good.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  stop = true;
  flooder.join();
  ASSERT_TRUE(in_time) << "the good peer's handshake waited behind the flood";
  auto [transport, node] = good.get();
  ASSERT_TRUE(transport);
  EXPECT_EQ(node, 7u);
  ASSERT_TRUE(SendText(transport, wire::HandshakeMessage("8", "9")));
  EXPECT_EQ(ReadMessage(transport), wire::HandshakeMessage("8", "7"));

  // A place per handshake in progress (4 per source) and no thread per connection.
  EXPECT_LE(most.load(), before + 32) << "threads before the flood: " << before;
  // All but the 8 admitted flood connections were closed at once; those 8 go at the
  // handshake deadline.
  const auto open_now = [&] {
    size_t n = 0;
    for (const int fd : flood) n += ClosedByPeer(fd, 0) ? 0 : 1;
    return n;
  };
  EXPECT_TRUE(vn::test::Eventually([&] { return open_now() <= 8; }, 5000)) << open_now() << " of " << flood.size();
  for (const int fd : flood) {
    EXPECT_TRUE(ClosedByPeer(fd, 25000)) << "an idle connection outlived the handshake deadline";
    ::close(fd);
  }
  transport->Terminate();
}

// Bytes without the handshake's zero byte are not read on without end: past the bound of a
// handshake message the connection is cut at once, well before its time runs out.
TEST_F(ConnectionsTest, JunkInPlaceOfTheHandshakeIsCutAtItsBound) {
  Connections::instance().set_handshake_timeout_ms(60000);
  const uint16_t port = static_cast<uint16_t>(std::stoi(Listen()));
  Hub(R"({"_":"chan_accept","_t":"TJ","chid":12,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"ok","_t":"TJ","chid":12})"));
  auto t = vn::e2e::ConnectTls(port, "9");
  ASSERT_TRUE(t);
  SendText(t, std::string(wire::kMaxHandshakeSize * 4, 'x'));
  EXPECT_EQ(ReadMessage(t, 10000), "") << "the junk was read on past the bound";
  t->Terminate();
}

// Floods of connections that never speak, from 50 loopback sources (127.0.0.10 and up),
// each source keeping as many open as it can. Plain TCP that sends nothing, or TLS
// completed and then silence. Each flood thread holds its connections open, the oldest
// closed past its share; a sampler records the process's threads and resident memory.
class SilentFlood {
 public:
  static constexpr int kThreads = 8;
  static constexpr size_t kHeldPerThread = 40;

  SilentFlood(uint16_t port, bool tls) {
    context_ = tarvik::SSL::CreateContextEC("66");
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this, port, tls, i] { Run(port, tls, i); });
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        threads_most_.store(std::max<size_t>(threads_most_.load(), vn::test::ThreadNames().size()));
        rss_most_.store(std::max(rss_most_.load(), vn::test::StatusKiB("VmRSS")));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~SilentFlood() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    if (sampler_.joinable()) sampler_.join();
  }
  size_t Opened() const { return opened_.load(); }
  size_t MostThreads() const { return threads_most_.load(); }
  long MostResidentKiB() const { return rss_most_.load(); }

 private:
  struct Held {
    int fd;
    ::SSL* ssl;
  };
  static void Close(const Held& h) {
    if (h.ssl) SSL_free(h.ssl);
    ::close(h.fd);
  }

  void Run(uint16_t port, bool tls, int thread) {
    std::deque<Held> held;
    for (size_t n = 0; !stop_.load(); ++n) {
      const std::string source = "127.0.0." + std::to_string(10 + (thread + n * kThreads) % 50);
      const int fd = vn::e2e::ConnectFrom(source, port);
      if (fd < 0) continue;
      ::SSL* ssl = nullptr;
      if (tls && !(ssl = tarvik::Net::CreateSSL(fd, context_, false, 5000))) {
        ::close(fd);
        continue;
      }
      ++opened_;
      held.push_back({fd, ssl});
      if (held.size() > kHeldPerThread) {
        Close(held.front());
        held.pop_front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& h : held) Close(h);
  }

  tarvik::SSL::Context context_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0}, threads_most_{0};
  std::atomic<long> rss_most_{0};
  std::vector<std::thread> threads_;
  std::thread sampler_;
};

// A good peer from its own address while the flood goes on: TLS, then the handshake. Its
// TLS context is ready before it connects, so that it speaks as soon as it is connected. Like
// the program's own channel attempts it tries again when a connection is lost before TLS ends
// (on a loaded machine a flood's newer connections may take its place before it has spoken).
void ExpectAGoodPeerGetsIn(uint16_t port, const std::string& chid) {
  auto good = std::async(std::launch::async, [port]() -> Transport::Ptr {
    auto context = tarvik::SSL::CreateContextEC("9");
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int fd = vn::e2e::ConnectFrom("127.0.0.1", port);
      if (fd < 0) continue;
      if (auto t = tarvik::Net::CreateSSLTransport("good", fd, context, false, nullptr, nullptr)) return t;
      ::close(fd);
    }
    return nullptr;
  });
  ASSERT_EQ(good.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto transport = good.get();
  ASSERT_TRUE(transport) << "the good peer's TLS handshake failed";
  ASSERT_TRUE(SendText(transport, wire::HandshakeMessage(chid, "9")));
  EXPECT_EQ(ReadMessage(transport), wire::HandshakeMessage(chid, "7"));
  transport->Terminate();
}

// The listener's threads per place: the completion thread, then the transport's two loops,
// and a loop of the connection that gave the place up, which may still be ending.
constexpr size_t kThreadsPerPlace = 4;
constexpr size_t kPlaces = 32;

// Clients that complete TLS and then say nothing keep their places until their handshake
// arrives or its time runs out: the flood gets no more transports, threads and receive
// buffers than the listener has places, and a good peer still gets in.
TEST_F(ConnectionsTest, FloodOfSilentTlsClientsStaysWithinTheListenersPlaces) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(Listen()));
  Hub(R"({"_":"chan_accept","_t":"TS","chid":14,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"ok","_t":"TS","chid":14})"));
  const size_t threads_before = vn::test::ThreadNames().size();
  const long rss_before = vn::test::StatusKiB("VmRSS");
  SilentFlood flood(port, true);
  ASSERT_TRUE(vn::test::Eventually([&] { return flood.Opened() >= 600; }, 120000, 50)) << flood.Opened();
  ExpectAGoodPeerGetsIn(port, "14");
  flood.Stop();
  const long grown_mib = (flood.MostResidentKiB() - rss_before) / 1024;
  std::printf("TLS flood: %zu connections; threads %zu -> at most %zu; resident memory grew by %ld MiB\n",
              flood.Opened(), threads_before, flood.MostThreads(), grown_mib);
  EXPECT_LE(flood.MostThreads(), threads_before + SilentFlood::kThreads + 1 + kThreadsPerPlace * kPlaces);
  // The flood's own TLS clients, the sanitizer's share of them and the listener's places.
  // ThreadSanitizer keeps shadow memory and freed blocks of its own beside every allocation
  // (259 MiB seen in a race-checked run with the places held).
#if defined(VN_TEST_TSAN)
  EXPECT_LT(grown_mib, 450);
#else
  EXPECT_LT(grown_mib, 200);
#endif
}

// Connections that send nothing at all fill every place, from more sources than the
// per-source share covers: the oldest silent one gives way to a newer connection, so a
// good peer still gets through its TLS and handshake.
TEST_F(ConnectionsTest, FloodOfSilentTcpFromFiftySourcesLetsAGoodPeerIn) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(Listen()));
  Hub(R"({"_":"chan_accept","_t":"TT","chid":15,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"ok","_t":"TT","chid":15})"));
  const size_t threads_before = vn::test::ThreadNames().size();
  SilentFlood flood(port, false);
  ASSERT_TRUE(vn::test::Eventually([&] { return flood.Opened() >= 400; }, 120000, 50)) << flood.Opened();
  ExpectAGoodPeerGetsIn(port, "15");
  flood.Stop();
  std::printf("TCP flood: %zu connections; threads %zu -> at most %zu\n", flood.Opened(), threads_before,
              flood.MostThreads());
  EXPECT_LE(flood.MostThreads(), threads_before + SilentFlood::kThreads + 1 + kThreadsPerPlace * kPlaces);
}

TEST_F(ConnectionsTest, IdsThatAreNotInt32NumbersAreRefusedWithoutARecord) {
  Listen();
  const char* commands[] = {
      R"({"_":"chan_accept","_t":"X","chid":"12a","peer_nid":"9"})",
      R"({"_":"chan_accept","_t":"X","chid":2147483648,"peer_nid":"9"})",
      R"({"_":"chan_tcp","_t":"X","chid":"","peer_nid":"9","addr":["127.0.0.1:1"]})",
      R"({"_":"chan_tunnel","_t":"X","chid":40,"tid":"t1","peer_nid":"9","addr":"127.0.0.1:1"})",
      R"({"_":"chan_udp_start","_t":"X","chid":[1],"peer_nid":"9"})",
      R"({"_":"chan_use","_t":"X","chid":true,"gid":"1","use":"rc"})",
  };
  for (const char* c : commands) {
    sent.clear();
    Hub(c);
    ASSERT_EQ(Sent().size(), 1u) << c;
    EXPECT_NE(Sent()[0].find(R"("_e":"error")"), std::string::npos) << c;
  }
  std::set<std::string> ids;
  EXPECT_FALSE(Connections::instance().find_channels("9", &ids, nullptr));
}

TEST_F(ConnectionsTest, PortTriesNeverPassTheLastPort) {
  // The last port is taken: the next tries wrap around into 1024-65535.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(65535);
  if (::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(taken, 1) != 0) {
    ::close(taken);
    GTEST_SKIP() << "port 65535 is in use here";
  }
  std::string port = "65535";
  ASSERT_TRUE(Connections::instance().setup(port));
  const int bound = std::stoi(port);
  EXPECT_GE(bound, 1024);
  EXPECT_LE(bound, 65535);
  EXPECT_NE(bound, 65535);
  EXPECT_EQ(Connections::instance().port(), port);
  ::close(taken);
}

TEST_F(ConnectionsTest, UdpEndpointThatCannotBeSplitFailsTheChannelAtOnce) {
  // No STUN server answers: the start fails, its socket and event descriptor go, but its
  // record stays for "chan_udp".
  tarvik::Config::SetString("stun_addr", "127.0.0.1:" + ClosedPort(), tarvik::Platform::IsRoot());
  const size_t descriptors = OpenDescriptors();
  Hub(R"({"_":"chan_udp_start","_t":"TU","chid":60,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_udp_start","_e":"hub/udp_error","_t":"TU","chid":60})"));
  EXPECT_EQ(Sent().front(), R"({"_":"chan_udp_start","_e":"ack","_t":"TU","chid":60})");
  EXPECT_EQ(OpenDescriptors(), descriptors);
  // The same id again: "ack", then refused.
  Hub(R"({"_":"chan_udp_start","_t":"TV","chid":60,"peer_nid":"9"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_udp_start","_e":"hub/udp_error","_t":"TV","chid":60})"));
  EXPECT_TRUE(WaitSent(R"({"_":"chan_udp_start","_e":"ack","_t":"TV","chid":60})"));

  Hub(R"({"_":"chan_udp","_t":"TW","chid":60,"addr":"no-port"})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_udp","_e":"hub/udp_error","_t":"TU","chid":60})"));
  std::string gid;
  EXPECT_TRUE(vn::test::Eventually([&] { return !Connections::instance().get_channel("60", gid, gid); }));
}

// A STUN server that never answers holds a UDP start for its three tries, not the hub's
// commands: a command given after the start is answered first.
TEST_F(ConnectionsTest, ASilentStunServerHoldsOnlyItsUdpStart) {
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length), 0);
  tarvik::Config::SetString("stun_addr", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), tarvik::Platform::IsRoot());
  Listen();
  Hub(R"({"_":"chan_udp_start","_t":"TU","chid":61,"peer_nid":"9"})");
  Hub(R"({"_":"chan_accept","_t":"TA","chid":62,"peer_nid":"9"})");
  const std::string failed = R"({"_":"chan_udp_start","_e":"hub/udp_error","_t":"TU","chid":61})";
  ASSERT_TRUE(WaitSent(failed, 1, 15000));
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], R"({"_":"chan_udp_start","_e":"ack","_t":"TU","chid":61})");
  EXPECT_EQ(sent[1], R"({"_":"chan_accept","_e":"ok","_t":"TA","chid":62})");
  EXPECT_EQ(sent[2], failed);
  ::close(silent);
}

// A hub that keeps announcing channels and never uses them: past the bound on waiting
// channels a command makes nothing (no record, no puncher with its bound socket and event
// descriptor) and is answered with its error; a stopped channel makes room again.
TEST_F(ConnectionsTest, ChannelsLeftWaitingStopAtTheirBound) {
  vn::test::LoopbackStun stun;
  tarvik::Config::SetString("stun_addr", stun.Endpoint(), tarvik::Platform::IsRoot());
  Listen();
  const size_t bound = Connections::State::kMaxWaitingChannels;
  const size_t descriptors = OpenDescriptors();
  const auto command = [](const char* name, size_t chid) {
    return std::string(R"({"_":")") + name + R"(","_t":"F)" + std::to_string(chid) +
           R"(","chid":)" + std::to_string(chid) + R"(,"peer_nid":"9"})";
  };
  const auto count = [this](const std::string& part) {
    size_t n = 0;
    for (const auto& text : Sent()) n += text.find(part) != std::string::npos;
    return n;
  };
  // Each started puncher holds two descriptors: the bound count shows the fixture works.
  for (size_t chid = 1000; chid < 1000 + bound + 20; ++chid) Hub(command("chan_udp_start", chid));
  EXPECT_TRUE(vn::test::Eventually([&] { return count(R"("_e":"ok")") == bound; }));
  EXPECT_EQ(count(R"("_e":"hub/udp_error")"), 20u);
  EXPECT_GE(OpenDescriptors(), descriptors + 2 * bound);
  EXPECT_LE(OpenDescriptors(), descriptors + 2 * bound + 4);

  // The bound counts every kind of waiting channel.
  sent.clear();
  for (size_t chid = 2000; chid < 2020; ++chid) Hub(command("chan_accept", chid));
  EXPECT_EQ(count(R"("_e":"error")"), 20u);
  std::set<std::string> ids;
  EXPECT_TRUE(Connections::instance().find_channels("9", &ids, nullptr));
  EXPECT_EQ(ids.size(), bound);

  Hub(R"({"_":"chan_stop","_t":"S","chid":1000})");
  Hub(command("chan_accept", 2020));
  EXPECT_TRUE(WaitSent(R"({"_":"chan_accept","_e":"ok","_t":"F2020","chid":2020})"));
  EXPECT_LE(OpenDescriptors(), descriptors + 2 * (bound - 1) + 4);
}

TEST_F(ConnectionsTest, TunnelJoinsTheRelayAndBothEndsSpeakFirst) {
  if (const std::string missing = vn::test::RelayHub::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  vn::test::RelayHub hub;
  ASSERT_EQ(hub.failure(), "") << "the stand-in hub did not start";
  const std::string relay = "127.0.0.1:" + std::to_string(hub.relay_port());
  auto peer = std::async(std::launch::async, [&] { return vn::test::JoinRelay(hub.relay_port(), "9", "7", "501"); });
  Hub(R"({"_":"chan_tunnel","_t":"TT","chid":501,"tid":9001,"peer_nid":"9","addr":")" + relay + R"("})");
  auto t = peer.get();
  ASSERT_TRUE(t);
  ASSERT_TRUE(SendText(t, wire::HandshakeMessage("501", "9")));
  EXPECT_EQ(ReadMessage(t), wire::HandshakeMessage("501", "7"));
  ASSERT_TRUE(WaitSent(R"({"_":"chan_tunnel","_e":"ok","_t":"TT","chid":501,"tid":9001})"));
  EXPECT_EQ(Sent().size(), 1u);  // no "ack" for a tunnel
  const auto joins = hub.Events("relay_join");
  ASSERT_EQ(joins.size(), 2u);
  for (const auto& j : joins) EXPECT_EQ(j["type"].asInt(), 1);
  std::set<std::string> types;
  Connections::instance().find_channels("9", types);
  EXPECT_EQ(types, std::set<std::string>{"tunnel"});
  t->Terminate();

  // A relay that refuses every join: "connect_error" with the tunnel id.
  Json::Value c;
  json::Parse(R"({"cmd":"config","relay_status":3})", c);
  ASSERT_TRUE(hub.Command(c));
  Hub(R"({"_":"chan_tunnel","_t":"TR","chid":502,"tid":9002,"peer_nid":"9","addr":[")" + relay + R"(",")" + relay +
      R"("]})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_tunnel","_e":"connect_error","_t":"TR","chid":502,"tid":9002})"));
  EXPECT_TRUE(hub.WaitFor([&] { return hub.Events("relay_join").size() == 4; }));
}

TEST_F(ConnectionsTest, EndingGroupsWaitsForStopsOnlyWhereTheyCanArrive) {
  std::vector<std::unique_ptr<Listener>> peers;
  // Three groups, each with a live direct channel ("use" other than "rc" only groups them).
  auto make_groups = [&](int first) {
    for (int i = first; i < first + 3; ++i) {
      peers.push_back(std::make_unique<Listener>("9"));
      const std::string chid = std::to_string(i);
      Hub(R"({"_":"chan_tcp","_t":"T","chid":)" + chid + R"(,"peer_nid":"9","addr":[")" + peers.back()->address() +
          R"("]})");
      ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"ok","_t":"T","chid":)" + chid + "}"));
      Hub(R"({"_":"chan_use","_t":"U","chid":)" + chid + R"(,"gid":)" + chid + R"(,"use":"x","params":{}})");
      ASSERT_TRUE(WaitSent(R"({"_":"chan_use","_e":"error","_t":"U","chid":)" + chid + "}"));
    }
  };
  auto& s = Connections::instance().state();
  EXPECT_FALSE(Hub::instance().on_hub_threads());

  // On the hub's own threads nothing could deliver a "chan_stop": no wait, every group
  // ends here and the hub is told.
  make_groups(70);
  auto hooks = Connections::instance().default_hooks();
  hooks.may_wait_for_stop = [] { return false; };
  Connections::instance().set_hooks(hooks);
  Connections::instance().disconnect_all();
  EXPECT_EQ(s.stop_waits, 0);
  std::string node;
  for (const char* gid : {"70", "71", "72"}) EXPECT_FALSE(Connections::instance().get_group(gid, node)) << gid;
  size_t ends = 0;
  for (const auto& t : Sent()) ends += t.find(R"("_":"uchannel_gend")") != std::string::npos;
  EXPECT_EQ(ends, 3u);
  std::set<std::string> ids;
  EXPECT_TRUE(vn::test::Eventually([&] { return !Connections::instance().find_channels("9", &ids, nullptr); }));

  // Elsewhere each group waits for the hub's "chan_stop", which ends it.
  make_groups(90);
  hooks.may_wait_for_stop = [] { return true; };
  hooks.make_viewer = nullptr;
  Connections::instance().set_hooks(hooks);
  std::atomic<bool> done{false};
  std::thread hub([&] {
    size_t seen = 0;
    while (!done) {
      auto texts = Sent();
      for (; seen < texts.size(); ++seen) {
        Json::Value v;
        if (!json::Parse(texts[seen], v) || json::Text(v, "_") != "uchannel_gend") continue;
        const std::string gid = json::Text(v, "gid");
        Hub(R"({"_":"chan_stop","_t":"S","chid":)" + gid + "}");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Connections::instance().disconnect_all();
  done = true;
  hub.join();
  EXPECT_EQ(s.stop_waits, 3);
  for (const char* chid : {"90", "91", "92"})
    EXPECT_TRUE(WaitSent(std::string(R"({"_":"chan_stop","_e":"ok","_t":"S","chid":)") + chid + "}")) << chid;
}

// A hub that puts a channel to use as host of this computer's screen gets "error" unless the
// gate (the grant of the person at this computer) lets that peer in: no host is asked for,
// no group is made, and the refusal is logged once per group.
TEST_F(ConnectionsTest, HostSideStartsOnlyForAPeerTheGateLetsIn) {
  std::atomic<int> asked{0};
  auto hooks = Connections::instance().default_hooks();
  auto server = RDCServer::Create();
  hooks.host = [&] {
    ++asked;
    return server;
  };
  Connections::instance().set_hooks(hooks);
  std::vector<std::string> gate_asked;
  std::atomic<bool> granted{false};
  auto channel = [&](const std::string& chid, std::unique_ptr<Listener>& peer) {
    peer = std::make_unique<Listener>("9");
    Hub(R"({"_":"chan_tcp","_t":"T","chid":)" + chid + R"(,"peer_nid":"9","addr":[")" + peer->address() + R"("]})");
    ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"ok","_t":"T","chid":)" + chid + "}"));
    peer->worker.join();
  };
  std::unique_ptr<Listener> a, c;
  channel("50", a);
  // No gate at all: nobody is served.
  Hub(R"({"_":"chan_use","_t":"U0","chid":50,"gid":500,"use":"rc","params":{"nid_to":7}})");
  EXPECT_TRUE(WaitSent(R"({"_":"chan_use","_e":"error","_t":"U0","chid":50})"));

  Connections::instance().set_host_gate([&](const std::string& peer) {
    gate_asked.push_back(peer);
    return granted.load();
  });
  Hub(R"({"_":"chan_use","_t":"U1","chid":50,"gid":500,"use":"rc","params":{"nid_to":7}})");
  EXPECT_TRUE(WaitSent(R"({"_":"chan_use","_e":"error","_t":"U1","chid":50})"));
  EXPECT_EQ(asked.load(), 0);
  EXPECT_EQ(gate_asked, std::vector<std::string>{"9"});
  {
    auto& s = Connections::instance().state();
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.groups.count("500"), 0u);
    EXPECT_EQ(s.hosts.count("500"), 0u);
  }
  granted = true;
  channel("52", c);
  Hub(R"({"_":"chan_use","_t":"U2","chid":52,"gid":520,"use":"rc","params":{"nid_to":7}})");
  EXPECT_TRUE(WaitSent(R"({"_":"chan_use","_e":"ok","_t":"U2","chid":52})"));
  EXPECT_EQ(asked.load(), 1);
  Hub(R"({"_":"chan_stop","_t":"S","chid":52})");
  EXPECT_TRUE(WaitSent(R"({"_":"chan_stop","_e":"ok","_t":"S","chid":52})"));
  server->Stop();
}

TEST_F(ConnectionsTest, HostConnectionsThatEndDuringAttachAreEnded) {
  Connections::instance().set_host_gate([](const std::string&) { return true; });
  auto server = RDCServer::Create();
  std::atomic<int> asked{0};
  std::function<void()> while_asked;
  auto hooks = Connections::instance().default_hooks();
  hooks.host = [&] {
    ++asked;
    if (while_asked) while_asked();
    return server;
  };
  Connections::instance().set_hooks(hooks);
  auto channel = [&](const std::string& chid, std::unique_ptr<Listener>& peer) {
    peer = std::make_unique<Listener>("9");
    Hub(R"({"_":"chan_tcp","_t":"T","chid":)" + chid + R"(,"peer_nid":"9","addr":[")" + peer->address() + R"("]})");
    ASSERT_TRUE(WaitSent(R"({"_":"chan_tcp","_e":"ok","_t":"T","chid":)" + chid + "}"));
  };

  // The viewer is gone before its connection starts: the connection ends at once and its
  // on-stop action (which takes the broker's lock) ends the group at the hub.
  std::unique_ptr<Listener> first;
  channel("40", first);
  first->worker.join();
  first->transport->Terminate();
  Hub(R"({"_":"chan_use","_t":"U1","chid":40,"gid":400,"use":"rc","params":{"nid_to":7}})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_use","_e":"ok","_t":"U1","chid":40})"));
  EXPECT_TRUE(vn::test::Eventually([&] {
    for (const auto& t : Sent())
      if (t.find(R"("_":"uchannel_gend")") != std::string::npos && t.find(R"("gid":"400")") != std::string::npos)
        return true;
    return false;
  }));

  // The group ends while the host is being asked for: the new connection is not kept.
  std::unique_ptr<Listener> second;
  channel("41", second);
  while_asked = [&] { Hub(R"({"_":"chan_stop","_t":"S","chid":41,"st":"revoke"})"); };
  Hub(R"({"_":"chan_use","_t":"U2","chid":41,"gid":410,"use":"rc","params":{"nid_to":7}})");
  ASSERT_TRUE(WaitSent(R"({"_":"chan_stop","_e":"ok","_t":"S","chid":41})"));
  EXPECT_TRUE(WaitSent(R"({"_":"chan_use","_e":"error","_t":"U2","chid":41})"));
  auto& s = Connections::instance().state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    EXPECT_EQ(s.hosts.count("410"), 0u);
    EXPECT_EQ(s.groups.count("410"), 0u);
  }
  server->Stop();
}

TEST_F(ConnectionsTest, SessionsOrderAGroupsTransportsByKindAndANewGroupReplacesTheOld) {
  std::mutex made_mutex;
  std::vector<std::shared_ptr<RDCClientBackend>> made;
  // Each session's front ends come from the factory the program installed, asked for that
  // session's node and group.
  std::vector<std::pair<std::string, std::string>> frontends_asked;
  Connections::instance().set_viewer_frontends([&](const std::string& node, const std::string& group) {
    std::lock_guard<std::mutex> lock(made_mutex);
    frontends_asked.emplace_back(node, group);
    return RDCFrontendFactory([](int, std::shared_ptr<RDCClientBackend>) { return RDCClientFrontendPtr(); });
  });
  size_t without_frontends = 0;
  auto hooks = Connections::instance().default_hooks();
  hooks.make_viewer = [&](RDCFrontendFactory frontends) {
    auto session = CreateRDCClientBackend();
    std::lock_guard<std::mutex> lock(made_mutex);
    if (!frontends) ++without_frontends;
    made.push_back(session);
    return session;
  };
  Connections::instance().set_hooks(hooks);
  auto sessions = [&] {
    std::lock_guard<std::mutex> lock(made_mutex);
    return made;
  };

  std::vector<std::unique_ptr<Listener>> peers;
  std::map<std::string, Transport::Ptr> transports;
  auto& s = Connections::instance().state();
  for (const char* chid : {"80", "81", "82", "83"}) {
    peers.push_back(std::make_unique<Listener>("9"));
    Hub(std::string(R"({"_":"chan_tcp","_t":"T","chid":)") + chid + R"(,"peer_nid":"9","addr":[")" +
        peers.back()->address() + R"("]})");
    ASSERT_TRUE(WaitSent(std::string(R"({"_":"chan_tcp","_e":"ok","_t":"T","chid":)") + chid + "}"));
    std::lock_guard<std::mutex> lock(s.mutex);
    transports[chid] = s.channels.at(chid)->transport;
  }
  {
    // 80 stands for a relayed channel (it has a tunnel id), 81 for a hole-punched one (it
    // has a UDP entry); 82 stays direct.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.channels.at("80")->tunnel = "9080";
    s.udp["81"];
  }
  auto use = [&](const std::string& gid, const std::string& chid) {
    Hub(R"({"_":"chan_use","_t":"U","chid":)" + chid + R"(,"gid":)" + gid + R"(,"use":"rc","params":{"nid_to":9}})");
    return WaitSent(R"({"_":"chan_use","_e":"ok","_t":"U","chid":)" + chid + "}");
  };
  // Used in an order that is none of the priority orders: one session takes all three, and
  // sends on the direct one first, then the hole-punched one, then the relayed one.
  for (const char* chid : {"81", "80", "82"}) ASSERT_TRUE(use("800", chid)) << chid;
  ASSERT_EQ(sessions().size(), 1u);
  auto first = sessions()[0]->GetConnection();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetTransports(), (std::vector<Transport::Ptr>{transports["82"], transports["81"], transports["80"]}));

  // A second group toward the same node closes the first group's session, whose
  // disconnection action ends the first group at the hub; the new session has its channel.
  ASSERT_TRUE(use("810", "83"));
  ASSERT_EQ(sessions().size(), 2u);
  EXPECT_EQ(sessions()[0]->GetConnection(), nullptr);
  EXPECT_TRUE(first->GetTransports().empty());
  EXPECT_TRUE(vn::test::Eventually([&] {
    for (const auto& t : Sent())
      if (t.find(R"("_":"uchannel_gend")") != std::string::npos && t.find(R"("gid":"800")") != std::string::npos)
        return true;
    return false;
  }));
  auto second = sessions()[1]->GetConnection();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetTransports(), std::vector<Transport::Ptr>{transports["83"]});
  {
    std::lock_guard<std::mutex> lock(made_mutex);
    EXPECT_EQ(frontends_asked, (std::vector<std::pair<std::string, std::string>>{{"9", "800"}, {"9", "810"}}));
    EXPECT_EQ(without_frontends, 0u);
  }
  Connections::instance().set_viewer_frontends(nullptr);
  for (auto& session : sessions()) session->Close();
}

// A TCP server that is not a node: it answers every connection with a line of text, or
// (silent) keeps it open without a word.
struct PlainServer {
  explicit PlainServer(bool silent) {
    fd = vn::e2e::ListenLoopback(port);
    worker = std::thread([this, silent] {
      for (;;) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        if (silent) {
          held.push_back(c);
          continue;
        }
        const char text[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        ::send(c, text, sizeof text - 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~PlainServer() {
    ::shutdown(fd, SHUT_RDWR);
    worker.join();
    ::close(fd);
    for (int c : held) ::close(c);
  }
  uint16_t port = 0;
  int fd = -1;
  std::thread worker;
  std::vector<int> held;
};

TEST_F(ConnectionsTest, ProbesConfirmOnlyANodeOfTheGivenIdAndFailAtTeardown) {
  const std::string own = Listen();  // this broker is node 7, over TLS and QUIC
  auto& broker = Connections::instance();
  // QUIC to a port where nothing answers runs into the connect time-out: beside the rest.
  auto quic_nobody = std::async(std::launch::async, [&] { return broker.probe_quic("127.0.0.1", ClosedPort(), "7"); });
  EXPECT_TRUE(broker.probe_quic("127.0.0.1", own, "7"));

  PlainServer text(false);
  struct Case {
    const char* what;
    std::string node;       // the certificate's node id of a fresh listener; empty: port given
    std::string port;
    std::string asked;
    bool confirmed;
  } cases[] = {
      {"node 7 asked for 7", "", own, "7", true},
      {"node 7 asked for 77", "", own, "77", false},
      {"node 42 asked for 42", "42", "", "42", true},
      {"node 42 asked for 4", "42", "", "4", false},
      {"not a node", "", std::to_string(text.port), "7", false},
      {"nothing listens", "", ClosedPort(), "7", false},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Listener> node;
    std::string port = c.port;
    if (!c.node.empty()) {
      node = std::make_unique<Listener>(c.node, "-");
      port = std::to_string(node->port);
    }
    EXPECT_EQ(broker.probe_tcp("127.0.0.1", port, c.asked), c.confirmed) << c.what;
  }
  EXPECT_FALSE(quic_nobody.get());

  // A peer that never answers the TLS probe holds it until the teardown shuts its socket.
  PlainServer silent(true);
  auto held = std::async(std::launch::async, [&] { return broker.probe_tcp("127.0.0.1", std::to_string(silent.port), "7"); });
  EXPECT_TRUE(vn::test::Eventually([&] {
    std::lock_guard<std::mutex> lock(broker.state().mutex);
    return !broker.state().probe_sockets.empty();
  }));
  auto hooks = Connections::instance().default_hooks();
  hooks.host = nullptr;
  broker.set_hooks(hooks);
  broker.close_all();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(15)), std::future_status::ready);  // its TLS wait is 30 s
  EXPECT_FALSE(held.get());
  std::lock_guard<std::mutex> lock(broker.state().mutex);
  EXPECT_TRUE(broker.state().probe_sockets.empty());
}

}  // namespace
