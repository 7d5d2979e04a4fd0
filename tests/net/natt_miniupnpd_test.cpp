// The port-mapping service against a real UPnP IGD / NAT-PMP daemon (miniupnpd) on a home
// gateway between a LAN and a WAN namespace (tests/support/igd-topology.sh). The code under
// test runs in the LAN namespace with the real engines; only the clock is moved by hand, so
// that lease refresh and the re-check back-off take no real minutes. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "hubmodule/shared/common/Net/NATT.h"
#include "platform/netinfo/NetInfo.h"
#include "tests/support/LogCapture.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/Wait.h"
#include "tests/support/Netns.h"

namespace {

using namespace tarvik::Net::NATT;
using vn::test::Sh;
using vn::test::Eventually;
using Calls = vn::test::MappingCalls;

constexpr const char* kExternal = "11.22.33.44";  // reported by the daemon, never reached

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  ParseDotted(text, a);
  return a;
}

std::string Record(time_t expire, int extPort, int localPort) {
  return "{\"expire_at\":" + std::to_string(expire) + ",\"ext_ip\":\"" + kExternal + "\",\"ext_port\":" +
         std::to_string(extPort) + ",\"gw_ip\":\"10.79.1.1\",\"local_ip\":\"10.79.1.2\",\"local_port\":" +
         std::to_string(localPort) + "}";
}

// The daemon on the gateway, started from the LAN side's process; stopped when destroyed.
class Daemon {
 public:
  Daemon(std::string ns, std::string folder) : ns_(std::move(ns)), folder_(std::move(folder)) {}
  ~Daemon() { Stop(); }
  bool Start() {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open((folder_ + "/miniupnpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const std::string conf = folder_ + "/miniupnpd.conf";
      // A pid file of its own: the daemon refuses to start while the default one names a
      // daemon of another test run on the machine.
      const std::string pid = folder_ + "/miniupnpd.pid";
      ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), "miniupnpd", "-d", "-f", conf.c_str(), "-P", pid.c_str(),
               nullptr);
      ::_exit(127);
    }
    // Ready once it serves both protocols.
    return pid_ > 0 && Eventually([&] {
             return Sh("ip netns exec " + ns_ + " ss -Hltn 'sport = :5555' | grep -q 5555") &&
                    Sh("ip netns exec " + ns_ + " ss -Hlun 'sport = :5351' | grep -q 5351");
           });
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::string out;
    if (FILE* f = std::fopen((folder_ + "/miniupnpd.log").c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      std::fclose(f);
    }
    return out;
  }

 private:
  const std::string ns_, folder_;
  pid_t pid_ = -1;
};

// A TCP listener on the LAN address; Accepted reads what a WAN peer sent through the forward.
class Listener {
 public:
  explicit Listener(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = Ip("10.79.1.2");
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string Accepted() {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return "";
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64] = {};
    const ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
    ::close(c);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class Miniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    prefix_ = "m" + std::to_string(::getpid() % 100000);
    if (!Sh(std::string(VN_IGD_TOPOLOGY) + " up " + prefix_))
      GTEST_SKIP() << "ip netns add (or nft in a namespace) is refused here";
    char tmpl[] = "/tmp/vn-igd-XXXXXX";
    folder_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(Sh(std::string(VN_IGD_TOPOLOGY) + " conf " + prefix_ + " " + folder_ + " " + kExternal));
  }
  void TearDown() override {
    if (prefix_.empty()) return;
    Sh(std::string(VN_IGD_TOPOLOGY) + " down " + prefix_);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  // Runs the body in the LAN namespace.
  void InLan(const std::function<void()>& body) {
    const std::string skip = vn::test::RunInNamedNetns(prefix_ + "lan", body);
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  // Real engines on the hand-moved clock of `fakes`, settings from `fakes`.
  static Environment RealEngines(vn::test::FakeGatewayNet& fakes) {
    Environment env = fakes.Env();
    auto clock = fakes.Clock();
    env.createUpnp = [clock](uint32_t gw, uint32_t local, std::shared_ptr<StopSignal> stop) {
      return GatewayEngine_upnp::Create(gw, local, std::move(stop), clock);
    };
    env.createNatPmp = [clock](uint32_t gw, uint32_t local, std::shared_ptr<StopSignal> stop) {
      return GatewayEngine_natpmp::Create(gw, local, std::move(stop), clock);
    };
    return env;
  }
  static tarvik::Net::Info::Interfaces Interfaces() {
    tarvik::Net::Info::Interfaces set;
    EXPECT_TRUE(tarvik::Net::Info::ReadInterfaces(set));
    return set;
  }
  // Sends a line from the WAN namespace to the gateway's own WAN address and port.
  bool SendFromWan(int port) {
    return Sh("ip netns exec " + prefix_ + "wan timeout 10 bash -c 'exec 3<>/dev/tcp/198.18.7.1/" +
              std::to_string(port) + "; echo hi >&3'");
  }

  std::string prefix_, folder_;
};

TEST_F(Miniupnpd, UpnpMapsRestoresAndForgetsAGoneInterface) {
  InLan([&] {
    vn::test::LogCapture log;
    Daemon daemon(prefix_ + "gw", folder_);
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    Listener listener(47001);
    ASSERT_TRUE(listener.ok());

    vn::test::FakeGatewayNet fakes;
    const Environment env = RealEngines(fakes);
    const time_t now = fakes.Clock()->Now();
    Calls first, second, restored;  // outlive the services
    auto service = Service::Create(env);
    service->AddPortMapperClient(47001, "", first.Callback());
    const auto lan = Interfaces();
    service->OnNetworkInterfacesUpdated(lan);

    // Mapped, announced with its endpoint and its record, and reachable from the WAN.
    ASSERT_TRUE(Eventually([&] { return first.Size() == 1; }, 30000)) << log.All() << daemon.Log();
    EXPECT_EQ(first.Last().first, (MappedEndpoints{{Ip(kExternal), 47001}}));
    EXPECT_EQ(first.Last().second, "[" + Record(now + 3600, 47001, 47001) + "]");
    ASSERT_TRUE(SendFromWan(47001));
    EXPECT_EQ(listener.Accepted(), "hi\n");

    // Another LAN host holds the port we ask for: the daemon answers 718 and a random
    // port is mapped instead.
    ASSERT_TRUE(Sh("upnpc -m 10.79.1.2 -a 10.79.1.3 6000 47002 TCP 3600"));
    service->AddPortMapperClient(47002, "", second.Callback());
    ASSERT_TRUE(Eventually([&] { return second.Size() == 1; }, 30000)) << log.All();
    ASSERT_EQ(second.Last().first.size(), 1u);
    const int port = second.Last().first.begin()->port;
    EXPECT_GE(port, 10000);
    EXPECT_LE(port, 49999);
    EXPECT_TRUE(log.Contains("failed 718: ConflictInMappingEntry"));
    const std::string saved = second.Last().second;
    EXPECT_EQ(saved, "[" + Record(now + 3600, port, 47002) + "]");

    // After a restart the saved text brings the same external port back.
    service.reset();
    auto again = Service::Create(env);
    again->AddPortMapperClient(47002, saved, restored.Callback());
    again->OnNetworkInterfacesUpdated(lan);
    ASSERT_TRUE(Eventually([&] { return restored.Size() == 1; }, 30000)) << log.All();
    EXPECT_EQ(restored.Last().first, (MappedEndpoints{{Ip(kExternal), static_cast<uint16_t>(port)}}));

    // The interface goes away: the gateway is removed and the client told it has nothing.
    ASSERT_TRUE(Sh("ip addr flush dev eth0"));
    again->OnNetworkInterfacesUpdated(Interfaces());
    ASSERT_TRUE(Eventually([&] { return restored.Size() == 2; }, 30000)) << log.All();
    EXPECT_TRUE(restored.Last().first.empty());
    EXPECT_EQ(restored.Last().second, "[]");
    EXPECT_TRUE(log.Contains("#upnp remove gateway 10.79.1.1 (local IP: 10.79.1.2) from active set."));
    EXPECT_TRUE(again->Gateways().empty());
  });
}

TEST_F(Miniupnpd, NatPmpGatewayLostAndBack) {
  InLan([&] {
    vn::test::LogCapture log;
    Daemon daemon(prefix_ + "gw", folder_);
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    Listener listener(47003);
    ASSERT_TRUE(listener.ok());

    vn::test::FakeGatewayNet fakes;
    fakes.SetInt("upnp_flags", 2);  // NAT-PMP only
    auto clock = fakes.Clock();
    const time_t now = clock->Now();
    Calls calls;
    auto service = Service::Create(RealEngines(fakes));
    service->AddPortMapperClient(47003, "", calls.Callback());
    service->OnNetworkInterfacesUpdated(Interfaces());
    ASSERT_TRUE(Eventually([&] { return calls.Size() == 1; }, 30000)) << log.All() << daemon.Log();
    EXPECT_EQ(calls.Last().first, (MappedEndpoints{{Ip(kExternal), 47003}}));
    EXPECT_EQ(calls.Last().second, "[" + Record(now + 3600, 47003, 47003) + "]");
    ASSERT_EQ(service->Gateways().size(), 1u);
    EXPECT_EQ(service->Gateways()[0].engine, "natpmp");
    ASSERT_TRUE(SendFromWan(47003));
    EXPECT_EQ(listener.Accepted(), "hi\n");

    // The daemon stops; the refresh fails and the gateway is lost.
    ASSERT_TRUE(Eventually([&] { return clock->SleepingUntil() == now + 3600 - 30; }));
    daemon.Stop();
    clock->Set(now + 3600 - 30);
    ASSERT_TRUE(Eventually([&] { return !service->Gateways().empty() && service->Gateways()[0].state == Gateway::Lost; }))
        << log.All();
    ASSERT_TRUE(Eventually([&] { return calls.Size() == 2; }));
    EXPECT_EQ(calls.Last().second, "[]");

    // Re-checked after 1, 2, 4 ... 60 s.
    std::vector<time_t> intervals;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(Eventually([&] { return clock->SleepingUntil() != 0; })) << log.All();
      const time_t until = clock->SleepingUntil();
      intervals.push_back(until - clock->Now());
      clock->Set(until);
      ASSERT_TRUE(Eventually([&] { return clock->SleepingUntil() != until; }));
    }
    EXPECT_EQ(intervals, (std::vector<time_t>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_EQ(service->Gateways()[0].state, Gateway::Lost);

    // Back: the next re-check finds it answering, and the mapping is made again.
    ASSERT_TRUE(Eventually([&] { return clock->SleepingUntil() != 0; }));
    const time_t next = clock->SleepingUntil();
    ASSERT_TRUE(daemon.Start()) << daemon.Log();
    clock->Set(next);
    ASSERT_TRUE(Eventually([&] { return calls.Size() == 3; }, 30000)) << log.All();
    EXPECT_EQ(calls.Last().first, (MappedEndpoints{{Ip(kExternal), 47003}}));
    EXPECT_EQ(service->Gateways()[0].state, Gateway::Ok);
    EXPECT_TRUE(log.Contains("#upnp successfully re-discovered gateway 10.79.1.1 (local IP: 10.79.1.2)"));
    ASSERT_TRUE(SendFromWan(47003));
    EXPECT_EQ(listener.Accepted(), "hi\n");
  });
}

}  // namespace
