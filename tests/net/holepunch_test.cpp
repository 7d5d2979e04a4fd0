// UDP hole puncher: Bind against coturn and a scripted STUN server, the probe exchange
// between two punchers and against a scripted peer on loopback, Shutdown mid-way, and,
// as root, punching and the external-address probe through two NATs in namespaces.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "hubmodule/shared/common/Config.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "hubmodule/shared/common/Net/Stun.h"
#include "hubmodule/shared/common/Net/UDPHolePuncher.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackStun.h"
#include "tests/support/NatLab.h"
#include "tests/support/NatPeers.h"

using namespace std::chrono_literals;
using tarvik::Net::NATT::UDPHolePuncher;
using vn::test::BindingAnswer;
using vn::test::NatLab;
using vn::test::Udp;
using vn::test::V4;
namespace Stun = tarvik::Net::NATT::Stun;

namespace {

const std::vector<uint8_t> kProbe = {0xEE, 0xDD, 0xEE, 0xDD};
const std::vector<uint8_t> kAck = {0xAC, 0xAC, 0xAC, 0xAC};

// The completion's arguments, waited for.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cond;
  int calls = 0;
  int socket = -1;
  std::string peer;

  UDPHolePuncher::Completion Callback() {
    return [this](int s, const std::string& p) {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      socket = s;
      peer = p;
      cond.notify_all();
    };
  }
  bool Wait(std::chrono::milliseconds limit = 30s) {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, limit, [&] { return calls > 0; });
  }
};

vn::test::Coturn& SharedCoturn() {
  static vn::test::Coturn coturn;
  static const bool started = coturn.Start("127.0.0.1", vn::test::FreePort());
  EXPECT_TRUE(started);
  return coturn;
}

// A puncher bound through the shared coturn; null when Bind failed.
UDPHolePuncher::Ptr BoundPuncher(uint16_t& port) {
  auto puncher = UDPHolePuncher::Create(SharedCoturn().Endpoint());
  in_addr address{};
  return puncher->Bind(address, port) ? puncher : nullptr;
}

#define NEED_COTURN() \
  if (!vn::test::HaveProgram("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed"

std::string Text(const in_addr& a) {
  char b[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

}  // namespace

TEST(HolePuncher, TwoPunchersOnLoopbackMeetAndTheSocketsCarryData) {
  NEED_COTURN();
  auto& coturn = SharedCoturn();
  auto a = UDPHolePuncher::Create(coturn.Endpoint());
  auto b = UDPHolePuncher::Create(coturn.Endpoint());
  in_addr addressA{}, addressB{};
  uint16_t portA = 0, portB = 0;
  ASSERT_TRUE(a->Bind(addressA, portA));
  ASSERT_TRUE(b->Bind(addressB, portB));
  EXPECT_EQ(Text(addressA), "127.0.0.1");
  EXPECT_GE(portA, 20000);
  EXPECT_LE(portA, 49999);

  Outcome doneA, doneB;
  a->Launch("127.0.0.1", std::to_string(portB), doneA.Callback());
  b->Launch("127.0.0.1", std::to_string(portA), doneB.Callback());
  ASSERT_TRUE(doneA.Wait());
  ASSERT_TRUE(doneB.Wait());
  ASSERT_GT(doneA.socket, 0);
  ASSERT_GT(doneB.socket, 0);
  EXPECT_EQ(doneA.peer, "[127.0.0.1]:" + std::to_string(portB));
  a->Shutdown();  // the handed-over sockets stay open
  b->Shutdown();
  EXPECT_EQ(doneA.calls, 1);

  // Bytes cross both ways; leftover probe words are skipped.
  auto receive = [](int s) {
    for (int i = 0; i < 20; ++i) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return std::string();
      char buf[64];
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n > 4) return std::string(buf, static_cast<size_t>(n));
    }
    return std::string();
  };
  const sockaddr_in toB = V4("127.0.0.1", portB);
  const sockaddr_in toA = V4("127.0.0.1", portA);
  ASSERT_EQ(::sendto(doneA.socket, "from A", 6, 0, reinterpret_cast<const sockaddr*>(&toB), sizeof toB), 6);
  ASSERT_EQ(::sendto(doneB.socket, "from B", 6, 0, reinterpret_cast<const sockaddr*>(&toA), sizeof toA), 6);
  EXPECT_EQ(receive(doneB.socket), "from A");
  EXPECT_EQ(receive(doneA.socket), "from B");
  ::close(doneA.socket);
  ::close(doneB.socket);
}

TEST(HolePuncher, ProbesAndAcknowledgesWithTheFixedWords) {
  NEED_COTURN();
  uint16_t port = 0;
  auto puncher = BoundPuncher(port);
  ASSERT_TRUE(puncher);
  Udp peer;
  Udp stranger;  // same host, another port
  Outcome done;
  puncher->Launch("127.0.0.1", std::to_string(peer.port), done.Callback());
  const sockaddr_in toPuncher = V4("127.0.0.1", port);

  sockaddr_in from{};
  EXPECT_EQ(peer.Recv(2000, &from), kProbe);
  EXPECT_EQ(ntohs(from.sin_port), port);
  // A word from another port is not the peer's: that attempt fails, nothing is answered.
  stranger.SendTo(kAck, toPuncher);
  EXPECT_EQ(peer.Recv(2000), kProbe);  // the next attempt
  EXPECT_TRUE(stranger.Recv(200).empty());
  // A probe from the peer is acknowledged.
  peer.SendTo(kProbe, toPuncher);
  EXPECT_EQ(peer.Recv(2000), kAck);
  // The next probe gets our acknowledgement: success, then probes keep being answered.
  EXPECT_EQ(peer.Recv(2000), kProbe);
  peer.SendTo(kAck, toPuncher);
  peer.SendTo(kProbe, toPuncher);
  EXPECT_EQ(peer.Recv(2000), kAck);
  ASSERT_TRUE(done.Wait());
  EXPECT_GT(done.socket, 0);
  EXPECT_EQ(done.peer, "[127.0.0.1]:" + std::to_string(peer.port));
  puncher->Shutdown();
  ::close(done.socket);
}

// After the acknowledgement the attempt answers only the peer's own probes, and for a
// bounded time: a stranger that keeps sending (probes, short and long datagrams) neither
// gets the peer acknowledged nor keeps the attempt from completing, and a peer's datagram
// that is not a 4-byte word is not taken for the probe before it.
TEST(HolePuncher, AfterTheAcknowledgementOnlyThePeerCountsAndTheAnswersEnd) {
  vn::test::LoopbackStun stun;
  auto puncher = UDPHolePuncher::Create(stun.Endpoint());
  in_addr address{};
  uint16_t port = 0;
  ASSERT_TRUE(puncher->Bind(address, port));
  Udp peer;
  Udp stranger;
  Outcome done;
  puncher->Launch("127.0.0.1", std::to_string(peer.port), done.Callback());
  const sockaddr_in toPuncher = V4("127.0.0.1", port);
  ASSERT_EQ(peer.Recv(2000), kProbe);
  peer.SendTo(kAck, toPuncher);
  const uint64_t acknowledged = tarvik::Core::GetMonotonicMs();

  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::vector<std::vector<uint8_t>> junk = {kProbe, {0xEE, 0xDD}, {0xEE, 0xDD, 0xEE, 0xDD, 0, 0, 0, 0}};
    for (size_t i = 0; !stop.load(); ++i) {
      stranger.SendTo(junk[i % junk.size()], toPuncher);
      std::this_thread::sleep_for(100ms);
    }
  });
  peer.SendTo(kProbe, toPuncher);
  EXPECT_EQ(peer.Recv(1000), kAck);
  for (const std::vector<uint8_t>& notAWord : {std::vector<uint8_t>{0xEE, 0xDD}, std::vector<uint8_t>{0xEE, 0xDD, 0xEE, 0xDD, 0}}) {
    peer.SendTo(notAWord, toPuncher);
    EXPECT_TRUE(peer.Recv(200).empty()) << notAWord.size() << "-byte datagram answered";
  }
  const bool completed = done.Wait(5s);
  const uint64_t took = tarvik::Core::GetMonotonicMs() - acknowledged;
  stop = true;
  flood.join();
  ASSERT_TRUE(completed) << "the stranger kept the attempt answering";
  EXPECT_GT(done.socket, 0);
  EXPECT_LT(took, 3500u);
  EXPECT_TRUE(peer.Recv(100).empty()) << "the stranger's probe was acknowledged to the peer";
  puncher->Shutdown();
  ::close(done.socket);
}

// A STUN server that answers only the third request, after a forged answer from another
// port and an answer to another transaction: the tries wait 500, 1000 and 1500 ms.
TEST(HolePuncher, BindWaitsLongerEachTryAndTakesOnlyTheServersAnswer) {
  Udp server;
  Udp forger;
  std::vector<uint64_t> arrivals;
  std::thread script([&] {
    for (int i = 0; i < 3; ++i) {
      sockaddr_in from{};
      const auto request = server.Recv(10000, &from);
      if (request.size() != 20) return;
      arrivals.push_back(tarvik::Core::GetMonotonicMs());
      sockaddr_in forged = V4("6.6.6.6", 666);
      if (i == 0) forger.SendTo(BindingAnswer(request, forged), from);
      if (i == 1) {
        auto other = request;
        other[19] ^= 1;
        server.SendTo(BindingAnswer(other, forged), from);
      }
      if (i == 2) server.SendTo(BindingAnswer(request, from), from);
    }
  });
  vn::test::LogCapture log;
  auto puncher = UDPHolePuncher::Create("127.0.0.1:" + std::to_string(server.port));
  in_addr address{};
  uint16_t port = 0;
  EXPECT_TRUE(puncher->Bind(address, port));
  script.join();
  EXPECT_EQ(Text(address), "127.0.0.1");
  EXPECT_GE(port, 20000);
  ASSERT_EQ(arrivals.size(), 3u);
  // Tries at 0, 0.5 s and 1.5 s. The times are those the script read each request at, so a
  // request read late shortens the gap after it: the lower bounds are taken from the first
  // try and leave room for a loaded machine's scheduling.
  EXPECT_GE(arrivals[1] - arrivals[0], 420u);
  EXPECT_LT(arrivals[1] - arrivals[0], 1500u);
  EXPECT_GE(arrivals[2] - arrivals[0], 1350u);
  EXPECT_GT(arrivals[2] - arrivals[1], arrivals[1] - arrivals[0]);
  EXPECT_LT(arrivals[2] - arrivals[1], 2000u);
  EXPECT_TRUE(log.Contains("sent request to stun server: 00 01 00 00 21 12 a4 42 "));
  EXPECT_TRUE(log.Contains("address from stun server: 127.0.0.1:" + std::to_string(port)));
  puncher->Shutdown();
}

TEST(HolePuncher, BindFailsWithoutAnIPv4MappedAddress) {
  Udp server;
  std::thread script([&] {
    sockaddr_in from{};
    const auto request = server.Recv(10000, &from);
    if (request.size() != 20) return;
    // Only an IPv6 XOR-MAPPED-ADDRESS (port 4321).
    std::vector<uint8_t> m = {0x01, 0x01, 0x00, 0x18};
    m.insert(m.end(), request.begin() + 4, request.begin() + 20);
    m.insert(m.end(), {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, (4321 >> 8) ^ 0x21, (4321 & 0xFF) ^ 0x12});
    for (int i = 0; i < 16; ++i) m.push_back(static_cast<uint8_t>(m[4 + i] ^ (i == 15 ? 1 : 0)));  // ::1
    server.SendTo(m, from);
  });
  auto puncher = UDPHolePuncher::Create("127.0.0.1:" + std::to_string(server.port));
  in_addr address{};
  address.s_addr = 7;
  uint16_t port = 0;
  EXPECT_FALSE(puncher->Bind(address, port));
  script.join();
  EXPECT_EQ(address.s_addr, 0u);
  EXPECT_EQ(port, 4321);
}

// Without Bind there is no socket: the attempts fail at once and never use descriptor 0.
TEST(HolePuncher, LaunchWithoutBindFailsWithoutTouchingDescriptorZero) {
  Udp target;
  Udp standIn;  // descriptor 0 becomes a UDP socket that would carry stray probes
  const int savedStdin = ::dup(0);
  ASSERT_EQ(::dup2(standIn.fd, 0), 0);
  auto puncher = UDPHolePuncher::Create("127.0.0.1:9");
  Outcome done;
  puncher->Launch("127.0.0.1", std::to_string(target.port), done.Callback());
  ASSERT_TRUE(done.Wait(10s));
  puncher->Shutdown();
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_EQ(done.socket, 0);
  EXPECT_EQ(done.peer, "[127.0.0.1]:" + std::to_string(target.port));
  EXPECT_TRUE(target.Recv(100).empty());
}

TEST(HolePuncher, ShutdownDuringTheAttemptsReturnsPromptlyWithCompletionZero) {
  NEED_COTURN();
  uint16_t port = 0;
  auto puncher = BoundPuncher(port);
  ASSERT_TRUE(puncher);
  Udp silent;
  Outcome done;
  puncher->Launch("127.0.0.1", std::to_string(silent.port), done.Callback());
  ASSERT_EQ(silent.Recv(2000), kProbe);
  ASSERT_EQ(silent.Recv(2000), kProbe);  // mid-way through the second attempt
  const uint64_t start = tarvik::Core::GetMonotonicMs();
  puncher->Shutdown();
  EXPECT_LT(tarvik::Core::GetMonotonicMs() - start, 2000u);  // not the remaining 13 attempts
  EXPECT_EQ(done.calls, 1);  // ran before Shutdown returned
  EXPECT_EQ(done.socket, 0);
  silent.Recv(100);  // a probe sent just before the stop may still be queued
  EXPECT_TRUE(silent.Recv(700).empty());
}

// ---- Through two NATs, in network namespaces (root) ---------------------------------------

namespace {

// A puncher in a namespace; "punch" mode of vn_natt_peer.
struct PunchPeer {
  vn::test::TempDir dir;
  vn::test::Child child;
  std::string log = (dir / "peer.log").string();
  std::vector<std::string> bound;

  std::string Log() const {
    std::string all;
    for (auto& l : vn::test::LogLines(log)) all += l + "\n";
    return all;
  }
  bool Start(const std::string& ns, const std::string& stun) {
    child.Start(vn::test::InNetns(ns, {VN_NATT_PEER, "punch", stun}), log, true);
    bound = vn::test::Words(vn::test::WaitLine(log, "bound ", 20000));
    return bound.size() == 4 && bound[3] == "1";
  }
};

#define NEED_TOPOLOGY(t)                                                                        \
  if (!vn::test::HaveProgram("/usr/bin/turnserver")) GTEST_SKIP() << "coturn is not installed"; \
  if (const std::string why = NatLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;         \
  ASSERT_EQ((t).failure(), "")

// coturn and the echo service in "pub", on 198.18.0.1.
struct PublicServices {
  vn::test::Coturn coturn;
  vn::test::EchoService echo;
  bool Start(const NatLab& t) {
    return coturn.Start("198.18.0.1", 3478, t.Ns("pub")) && echo.Start("198.18.0.1", "echo", t.Ns("pub"));
  }
};

void ExpectProbe(const NatLab& t, PublicServices& services, const std::string& expected) {
  vn::test::TempDir dir;
  // The probe stores the service's host in the settings: keep them in a folder of its own.
  vn::test::ScopedEnv settings("VN_CONFIG_HOME", dir.path().string());
  vn::test::Child probe;
  const std::string log = (dir / "probe.log").string();
  probe.Start(vn::test::InNetns(t.Ns("lanA"), {VN_NATT_PEER, "probe", "10.77.1.2", "198.18.0.1"}), log);
  EXPECT_EQ(vn::test::WaitLine(log, "state ", 20000), expected);
  EXPECT_EQ(vn::test::WaitLine(log, "again ", 5000), "again 1");
  EXPECT_EQ(services.echo.Requests(), expected.back() == '1' ? 1 : 3);  // the second call sent nothing
}

// Starts the services in "pub", checks the probe from lanA, then binds a puncher in lanA
// and one in lanB and tells each the other's public endpoint.
void StartAll(const NatLab& t, PublicServices& services, const std::string& probe, PunchPeer& a, PunchPeer& b) {
  ASSERT_TRUE(services.Start(t));
  ExpectProbe(t, services, probe);
  ASSERT_TRUE(a.Start(t.Ns("lanA"), "198.18.0.1:3478"));
  ASSERT_TRUE(b.Start(t.Ns("lanB"), "198.18.0.1:3478"));
  EXPECT_EQ(a.bound[1], "198.18.1.1");
  EXPECT_EQ(b.bound[1], "198.18.2.1");
  a.child.WriteStdin(b.bound[1] + " " + b.bound[2] + "\n");
  b.child.WriteStdin(a.bound[1] + " " + a.bound[2] + "\n");
}

}  // namespace

TEST(HolePuncherNat, PunchesThroughTwoPortKeepingNats) {
  NatLab t;
  NEED_TOPOLOGY(t);
  PublicServices services;
  PunchPeer a, b;
  StartAll(t, services, "state 198.18.1.1 0 1", a, b);
  if (HasFatalFailure()) return;
  const auto doneA = vn::test::Words(vn::test::WaitLine(a.log, "done ", 30000));
  const auto doneB = vn::test::Words(vn::test::WaitLine(b.log, "done ", 30000));
  ASSERT_EQ(doneA.size(), 3u);
  ASSERT_EQ(doneB.size(), 3u);
  EXPECT_GT(std::stoi(doneA[1]), 0);
  EXPECT_GT(std::stoi(doneB[1]), 0);
  EXPECT_EQ(doneA[2], "[198.18.2.1]:" + b.bound[2]);
  EXPECT_EQ(vn::test::WaitLine(a.log, "got ", 30000), "got hello from 198.18.2.1") << a.Log();
  EXPECT_EQ(vn::test::WaitLine(b.log, "got ", 30000), "got hello from 198.18.1.1") << b.Log();
}

TEST(HolePuncherNat, FullyRandomNatsDefeatPunchingAndTheProbeSaysSo) {
  NatLab t({.random = true});
  NEED_TOPOLOGY(t);
  PublicServices services;
  PunchPeer a, b;
  StartAll(t, services, "state 198.18.1.1 0 0", a, b);
  if (HasFatalFailure()) return;
  // 15 attempts of 500 ms each.
  EXPECT_EQ(vn::test::WaitLine(a.log, "done ", 30000), "done 0 [198.18.2.1]:" + b.bound[2]);
  EXPECT_EQ(vn::test::WaitLine(b.log, "done ", 30000), "done 0 [198.18.1.1]:" + a.bound[2]);
}
