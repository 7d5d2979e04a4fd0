// The hub module's end: a node stopped while address probes and channel attempts are under
// way (each blocked on a peer that accepted and says nothing) ends them before the state
// they use goes, both when its owner destroys it and when the process exits with it; and
// the objects of one module work with one another, whichever module serves the process.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hubmodule/hub/Connections.h"
#include "hubmodule/hub/Hub.h"
#include "hubmodule/hub/Module.h"
#include "hubmodule/hub/Nodes.h"
#include "hubmodule/hub/Protocol.h"
#include "hubmodule/shared/common/SSL/SSL.h"
#include "rdc/host/RDCServer.h"
#include "tests/support/LoopbackTls.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

using namespace kelmark::vn2::hubmodule;

namespace {

// Peers on 127.0.0.1 that accept every connection, say nothing, and close each one
// `hold` after accepting it: what waits on them blocks until then, so a probe or attempt
// still under way after its node stopped would wake on freed state.
class SilentPeers {
 public:
  SilentPeers(int count, std::chrono::milliseconds hold) : hold_(hold) {
    for (int i = 0; i < count; ++i) {
      uint16_t port = 0;
      const int fd = vn::e2e::ListenLoopback(port);
      if (fd < 0) continue;
      listeners_.push_back(fd);
      ports_.push_back(std::to_string(port));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~SilentPeers() {
    stop_ = true;
    thread_.join();
    for (int fd : listeners_) ::close(fd);
    for (auto& [fd, at] : held_) ::close(fd);
  }
  std::string Address(size_t i) const { return "127.0.0.1:" + ports_.at(i); }
  size_t Count() const { return ports_.size(); }
  int Accepted() const { return accepted_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void Run() {
    while (!stop_) {
      std::vector<pollfd> p;
      for (int fd : listeners_) p.push_back({fd, POLLIN, 0});
      ::poll(p.data(), p.size(), 20);
      for (const auto& q : p) {
        if (!(q.revents & POLLIN)) continue;
        const int fd = ::accept(q.fd, nullptr, nullptr);
        if (fd < 0) continue;
        held_.emplace_back(fd, Clock::now());
        ++accepted_;
      }
      while (!held_.empty() && Clock::now() - held_.front().second >= hold_) {
        ::close(held_.front().first);
        held_.pop_front();
      }
    }
  }

  const std::chrono::milliseconds hold_;
  std::vector<int> listeners_;
  std::vector<std::string> ports_;
  std::deque<std::pair<int, Clock::time_point>> held_;  // the peer thread's
  std::atomic<int> accepted_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Puts the module serving the process to work against the peers: it listens (so probes
// run), probes each peer for two nodes (four of the directory's five prober threads), and
// dials a direct channel (waiting in its TLS handshake) and a tunnel (waiting for the
// relay's answer). Returns once every one of them has reached its peer.
bool StartWorkInFlight(const SilentPeers& peers) {
  Nodes::instance().set_own_node_id("7");
  std::string port = "0";
  if (!Connections::instance().setup(port)) return false;
  const int before = peers.Accepted();
  Json::Value record(Json::objectValue);
  record["st"] = "onl";
  for (size_t i = 0; i < peers.Count(); ++i) record["addr"][peers.Address(i)] = 1;
  for (const char* node : {"9", "10"}) Nodes::instance().update(node, record);
  auto& broker = Connections::instance();
  if (!broker.connect_tcp("101", "9", "", {peers.Address(0)}, "t1") ||
      !broker.connect_tcp("102", "9", "55", {peers.Address(1)}, "t2"))
    return false;
  const int expected = static_cast<int>(2 * peers.Count()) + 2;
  return vn::test::Eventually([&] { return peers.Accepted() - before >= expected; });
}

class HubModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
    tarvik::SSL::Initialize();
  }
  vn::test::TempDir home;
};

TEST_F(HubModuleTest, OwnerStopsProbesAndAttemptsBeforeTheStateGoes) {
  SilentPeers peers(2, std::chrono::milliseconds(300));
  ASSERT_EQ(peers.Count(), 2u);
  for (int round = 0; round < 20; ++round) {
    HubModule module;
    ASSERT_TRUE(StartWorkInFlight(peers)) << "round " << round;
    // The accessors serve the module made here.
    EXPECT_EQ(&Nodes::instance(), &module.nodes());
  }
}

// The objects of a module reach one another, not those of the module serving the process:
// a node record that a second module's protocol receives lands in its own directory.
TEST_F(HubModuleTest, ObjectsUseTheirOwnModule) {
  HubModule serving;
  HubModule other;
  EXPECT_EQ(&Protocol::instance(), &serving.protocol());
  other.protocol().process(R"({"_":"hs_info","_t":"h1","info":{"nodes":{"5":{"st":"onl","addr":{}}}}})");
  EXPECT_TRUE(other.nodes().is_online("5"));
  EXPECT_FALSE(serving.nodes().is_online("5"));
}

// The broker hands groups to the host server its owner gives, asked for on first use; a
// module given none hosts nobody.
TEST_F(HubModuleTest, BrokerHostsOnTheServerItsOwnerGives) {
  HubModule none;
  EXPECT_EQ(none.connections().host_server(), nullptr);
  std::shared_ptr<RDCServer> server = RDCServer::Create();
  int asked = 0;
  HubModule owned(nullptr, [&] {
    ++asked;
    return server;
  });
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(owned.connections().host_server(), server);
  EXPECT_EQ(asked, 1);
}

// The accessors serve only a module someone made and that is still alive: asked before one
// was made or after it went, they fail rather than make one nobody owns.
TEST_F(HubModuleTest, AccessorsFailWithNoModuleAlive) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HubModule::instance(), "");
  { HubModule gone; }
  EXPECT_DEATH(Nodes::instance(), "");
  EXPECT_DEATH(Hub::instance(), "");
}

// A program that returns while probes and attempts run: the module it keeps until exit
// ends then, before anything it owns is freed.
TEST_F(HubModuleTest, ProcessExitsCleanlyWithProbesAndAttemptsUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 10; ++round) {
    EXPECT_EXIT(
        {
          static HubModule process;  // the program's, ended at exit
          SilentPeers peers(2, std::chrono::milliseconds(300));
          if (!StartWorkInFlight(peers)) std::_Exit(3);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
