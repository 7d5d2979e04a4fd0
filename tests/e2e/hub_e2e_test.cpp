// Remote control through the hub, end to end: two processes of the hub end-to-end harness
// (hub_node), each with its own settings home, token and peer-to-peer port, log in to the
// stand-in hub, whose broker gives them channel groups. Node 302 is the host, on the private
// Xvfb screen; node 301 the viewer, with windowless front ends. The same nodes also run each
// in a private network behind a masquerading NAT (network namespaces), reaching the hub and
// coturn on the public side.
#include <gtest/gtest.h>

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hubmodule/hub/JsonText.h"
#include "hubmodule/shared/common/Net/QUIC.h"
#include "tests/support/HostProcess.h"
#include "tests/support/NatLab.h"
#include "tests/support/NatPeers.h"
#include "tests/support/RelayHub.h"
#include "tests/support/TempDir.h"
#include "tests/support/XScreen.h"

namespace {

using vn::e2e::HostProcess;

std::map<std::string, std::pair<uint64_t, uint64_t>> Bytes(const std::string& line) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> out;
  std::istringstream in(line);
  std::string word;
  in >> word;
  while (in >> word) {
    const auto eq = word.find('='), slash = word.find('/');
    if (eq == std::string::npos || slash == std::string::npos) continue;
    out[word.substr(0, eq)] = {std::stoull(word.substr(eq + 1, slash - eq - 1)), std::stoull(word.substr(slash + 1))};
  }
  return out;
}

class HubEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string missing = vn::test::RelayHub::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    OpenScreen();
    if (IsSkipped()) return;
    hub_ = std::make_unique<vn::test::RelayHub>(HubOptions());
    ASSERT_EQ(hub_->failure(), "") << "the stand-in hub did not start";
  }
  // The nodes end before the services they use, and those before the namespaces they run in.
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    hub_.reset();
    coturn_.reset();
    lab_.reset();
  }
  void OpenScreen() {
    std::ifstream file(VN_XVFB_DISPLAY_FILE);
    std::string display;
    if (!(file >> display)) GTEST_SKIP() << "no Xvfb display (run through ctest, which starts it)";
    ::setenv("DISPLAY", display.c_str(), 1);
    if (!screen_.Open()) GTEST_SKIP() << "no X server";
  }
  static vn::test::RelayHub::Options HubOptions() {
    vn::test::RelayHub::Options options;
    options.tokens = {{"tok-a", "301"}, {"tok-b", "302"}};
    return options;
  }

  bool Hub(const std::string& command) {
    Json::Value v;
    return kelmark::vn2::hubmodule::json::Parse(command, v) && hub_->Command(v);
  }

  // Starts both nodes: the host first (its address goes to the broker's script), then the
  // viewer, which is told the node records with "{host}" replaced by the host's endpoint.
  void StartNodes(std::string nodes, const std::string& viewer_settings = "") {
    ASSERT_TRUE(Hub(R"({"cmd":"config","broker":true,"nodes":{}})"));
    // Without a STUN server of the test's (stun_) a "udp" link fails at once.
    const std::string settings = " stun_addr=" + stun_ + " " + hub_settings_ + " ";
    host_ = Start(host_home_, "host.log", settings, host_ns_);
    const std::string b = host_->Command("login tok-b", 30000);
    ASSERT_EQ(b.rfind("ok 302 ", 0), 0u) << b;
    ASSERT_EQ(host_->Command("host"), "ok");
    host_endpoint_ = "127.0.0.1:" + b.substr(7);
    for (auto at = nodes.find("{host}"); at != std::string::npos; at = nodes.find("{host}"))
      nodes.replace(at, 6, host_endpoint_);
    ASSERT_TRUE(Hub(R"({"cmd":"config","nodes":)" + nodes + R"(,"addrs":{"302":[")" + host_endpoint_ + R"("]}})"));
    viewer_ = Start(viewer_home_, "viewer.log", settings + viewer_settings, viewer_ns_);
    const std::string a = viewer_->Command("login tok-a", 30000);
    ASSERT_EQ(a.rfind("ok 301 ", 0), 0u) << a;
  }
  // Starts a node, in the lab's namespace ns when one is given.
  std::unique_ptr<HostProcess> Start(const vn::test::TempDir& home, const char* log, const std::string& settings,
                                     const std::string& ns = "") {
    ::setenv("VN_CONFIG_HOME", home.path().c_str(), 1);
    std::unique_ptr<HostProcess> p;
    const auto spawn = [&] { p = std::make_unique<HostProcess>(VN_HUB_NODE, (logs_.path() / log).string()); };
    if (ns.empty())
      spawn();
    else
      EXPECT_EQ(lab_->InThread(ns, spawn), "");
    if (!p) return std::make_unique<HostProcess>("/nonexistent");
    EXPECT_TRUE(p->Running());
    EXPECT_EQ(p->Command("config " + std::to_string(hub_->port()) + " " + hub_->ca_file() + " 0" + settings), "ok");
    return p;
  }
  // The viewer asks for the host; both ends take the group in use.
  void Connect() {
    ASSERT_EQ(viewer_->Command("connect 302"), "ok");
    ASSERT_TRUE(hub_->WaitFor([&] { return hub_->Events("channel").size() >= 1; }, 60000));
  }
  size_t UseReplies() {
    size_t n = 0;
    for (const auto& t : hub_->Received("chan_use")) n += t.find(R"("_e":"ok")") != std::string::npos;
    return n;
  }
  // The monitor event at the viewer names the host and carries the host's screen size; the
  // viewer draws frames, and its key reaches the host's X server.
  void ExpectRemoteControl() {
    const std::string monitor = viewer_->Command("monitor", 30000);
    std::istringstream in(monitor);
    std::string word, node, gid;
    int id = -1, width = 0, height = 0;
    in >> word >> node >> gid >> id >> width >> height;
    EXPECT_EQ(word, "monitor") << monitor;
    EXPECT_EQ(node, "302");
    EXPECT_EQ(width, screen_.Width());
    EXPECT_EQ(height, screen_.Height());
    const std::string frames = viewer_->Command("frames", 30000);
    EXPECT_NE(frames, "frames 0");
    EXPECT_EQ(frames.rfind("frames ", 0), 0u) << frames;
    ExpectKeyArrives(true);
  }
  // A key pressed at the viewer arrives at the host's X server, press and release. With
  // retry the key is pressed again every 2 s until it arrives (the host may still be
  // starting); without, one press must arrive.
  void ExpectKeyArrives(bool retry) {
    const unsigned long window = screen_.Window(0, 0, 64, 64, 0x336699);
    screen_.Listen(window);
    std::vector<std::string> seen;
    for (int i = 0; i < 100 && seen.size() < 2; ++i) {
      if (i == 0 || (retry && i % 20 == 0)) {
        EXPECT_EQ(viewer_->Command("key 4"), "ok");  // "a"
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      screen_.TakeEvents(seen);
    }
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0], "key+38");
    EXPECT_EQ(seen[1], "key-38");
    screen_.Destroy(window);
  }
  // Frames drawn at the viewer while the host's screen changes.
  uint64_t FramesWhileAnimating() {
    const auto count = [&] { return std::stoull(viewer_->Command("frames", 30000).substr(7)); };
    const uint64_t before = count();
    std::atomic<bool> run{true};
    std::thread animate([&] { screen_.Animate(run); });
    uint64_t after = before;
    for (int i = 0; i < 100 && after == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      after = count();
    }
    run = false;
    animate.join();
    return after - before;
  }

  // Closing the viewer's last window ends the group at the hub; the hub's stop that follows
  // ends the host's connection.
  void ExpectClosingTheWindowEndsTheHostSide() {
    EXPECT_EQ(viewer_->Command("close"), "ok");
    ASSERT_TRUE(hub_->WaitFor([&] { return !hub_->Received("uchannel_gend").empty(); }, 20000));
    EXPECT_EQ(host_->Command("wait-state state groups=0 hosts=0 viewers=0 channels=0", 30000),
              "state groups=0 hosts=0 viewers=0 channels=0");
  }

  vn::e2e::XScreen screen_;
  std::unique_ptr<vn::test::RelayHub> hub_;
  vn::test::TempDir host_home_, viewer_home_, logs_;
  std::unique_ptr<HostProcess> host_, viewer_;
  std::string host_endpoint_;
  std::string stun_ = "127.0.0.1:9";
  // The NAT cases: the namespaces, coturn, the nodes' namespaces and their hub settings.
  std::unique_ptr<vn::test::NatLab> lab_;
  std::unique_ptr<vn::test::Coturn> coturn_;
  std::string viewer_ns_, host_ns_, hub_settings_;
};

constexpr const char* kReachable = R"({"301":{"st":"onl"},"302":{"st":"onl","direct":{"301":true}}})";
constexpr const char* kUnreachable = R"({"301":{"st":"onl"},"302":{"st":"onl"}})";

TEST_F(HubEndToEnd, DirectTlsChannelCarriesTheSessionUntilTheLastWindowCloses) {
  StartNodes(kReachable);
  Connect();
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 2; }, 30000));
  EXPECT_EQ(hub_->Events("channel")[0]["kind"].asString(), "direct");
  ExpectRemoteControl();
  ExpectClosingTheWindowEndsTheHostSide();
}

TEST_F(HubEndToEnd, RelayTunnelCarriesTheSessionAndHubLossEndsBothSides) {
  StartNodes(kUnreachable);
  Connect();
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 2; }, 30000));
  EXPECT_EQ(hub_->Events("channel")[0]["kind"].asString(), "tunnel");
  EXPECT_EQ(hub_->Events("relay_pair").size(), 1u);
  ExpectRemoteControl();

  // Losing the hub closes the viewer's session and stops the host.
  ASSERT_TRUE(Hub(R"({"cmd":"drop"})"));
  EXPECT_EQ(viewer_->Command("wait-state state groups=0 hosts=0 viewers=0 channels=0", 30000),
            "state groups=0 hosts=0 viewers=0 channels=0");
  EXPECT_EQ(host_->Command("wait-state state groups=0 hosts=0 viewers=0 channels=0", 30000),
            "state groups=0 hosts=0 viewers=0 channels=0");
}

TEST_F(HubEndToEnd, GroupWithTunnelAndDirectSendsOnTheDirectChannel) {
  // The viewer asks for a tunnel (the host does not reach it); while the tunnel is made the
  // host reports reaching it, so a direct link is asked for once the group is granted.
  StartNodes(kUnreachable);
  ASSERT_EQ(viewer_->Command("connect 302"), "ok");
  ASSERT_TRUE(hub_->WaitFor([&] { return !hub_->Received("uchannel_open").empty(); }, 30000));
  ASSERT_TRUE(Hub(R"({"cmd":"send","json":{"_":"hs_info","info":{"nodes":{"302":{"st":"onl","direct":{"301":true}}}}}})"));
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 4; }, 60000)) << ::testing::PrintToString(hub_->Received());
  std::set<std::string> kinds;
  for (const auto& e : hub_->Events("channel")) kinds.insert(e["kind"].asString());
  EXPECT_EQ(kinds, (std::set<std::string>{"direct", "tunnel"}));
  ASSERT_EQ(viewer_->Command("monitor", 30000).rfind("monitor 302 ", 0), 0u);
  const std::string frames = viewer_->Command("frames", 30000);
  ASSERT_EQ(frames.rfind("frames ", 0), 0u);
  ASSERT_NE(frames, "frames 0");

  std::atomic<bool> run{true};
  std::thread animate([&] { screen_.Animate(run); });
  const auto before = Bytes(viewer_->Command("bytes"));
  // The moving picture until the direct channel carried 64 KiB more (a few frames' worth).
  constexpr uint64_t kGrowth = 64 * 1024;
  auto after = before;
  const auto grown = [&] {
    return before.count("direct") && after.count("direct") && after.at("direct").first - before.at("direct").first >= kGrowth;
  };
  for (int i = 0; i < 600 && !grown(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = Bytes(viewer_->Command("bytes"));
  }
  run = false;
  animate.join();
  ASSERT_TRUE(before.count("direct") && before.count("tunnel")) << viewer_->Command("bytes");
  EXPECT_TRUE(grown()) << viewer_->Command("bytes") << " / " << host_->Command("bytes");
  EXPECT_EQ(after.at("tunnel").first - before.at("tunnel").first, 0u);
}

TEST_F(HubEndToEnd, DirectQuicChannelToAProbedAddressCarriesTheSession) {
  // The hub announces the host's endpoint, with the QUIC function: the viewer probes it over
  // TLS (the certificate must name node 302) and over QUIC, tells the hub it reaches the host
  // both ways, and then dials QUIC first.
  StartNodes(R"({"301":{"st":"onl"},"302":{"st":"onl","func":["quic"],"addr":{"{host}":{}}}})");
  ASSERT_TRUE(hub_->WaitFor(
      [&] {
        for (const auto& t : hub_->Received("node_info"))
          if (t.find(R"("quic":{"302":true})") != std::string::npos) return true;
        return false;
      },
      60000))
      << ::testing::PrintToString(hub_->Received("node_info"));
  Connect();
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 2; }, 30000));
  EXPECT_EQ(hub_->Events("channel")[0]["kind"].asString(), "direct");
  const auto bytes = Bytes(viewer_->Command("bytes"));
  EXPECT_TRUE(bytes.count("direct-quic")) << viewer_->Command("bytes");
  EXPECT_FALSE(bytes.count("direct"));
  ExpectRemoteControl();
  ExpectClosingTheWindowEndsTheHostSide();
}

TEST_F(HubEndToEnd, NatTraversalQuicChannelThroughCoturnCarriesTheSession) {
  // Both ends learn their UDP endpoint from coturn, punch toward each other's and run QUIC
  // over the punched ports: node 301 (the lower id) as the client.
  if (!vn::test::HaveProgram("/usr/bin/turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  vn::test::Coturn coturn;
  ASSERT_TRUE(coturn.Start("127.0.0.1", vn::test::FreePort()));
  stun_ = coturn.Endpoint();
  StartNodes(kUnreachable, " force_udp=1");
  Connect();
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 2; }, 60000)) << ::testing::PrintToString(hub_->Received());
  EXPECT_EQ(hub_->Events("channel")[0]["kind"].asString(), "udp");
  size_t learnt = 0;
  for (const auto& t : hub_->Received("chan_udp_start"))
    learnt += t.find(R"("_e":"ok")") != std::string::npos && t.find(R"(:"ext"})") != std::string::npos;
  EXPECT_EQ(learnt, 2u);
  EXPECT_TRUE(Bytes(viewer_->Command("bytes")).count("natt-quic")) << viewer_->Command("bytes");
  ExpectRemoteControl();
  ExpectClosingTheWindowEndsTheHostSide();
}

// ---- Through two NATs ---------------------------------------------------------------------

// The viewer (301) in lanA, the host (302) in lanB, each behind its own masquerading NAT;
// the stand-in hub with its relay, and coturn, on the public side (198.18.0.1 in "pub").
// The nodes reach the hub only through their NATs, and each other only through a hole.
class HubThroughNats : public HubEndToEnd {
 protected:
  void SetUp() override {
    if (!vn::test::HaveProgram("/usr/bin/turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    if (const std::string why = vn::test::NatLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string missing = vn::test::RelayHub::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
    OpenScreen();
    if (IsSkipped()) return;
    lab_ = std::make_unique<vn::test::NatLab>();
    ASSERT_EQ(lab_->failure(), "");
    auto options = HubOptions();
    options.host = vn::test::NatLab::kPublic;
    options.names.push_back(std::string("IP:") + vn::test::NatLab::kPublic);
    ASSERT_EQ(lab_->InThread(lab_->Ns("pub"), [&] { hub_ = std::make_unique<vn::test::RelayHub>(options); }), "");
    ASSERT_EQ(hub_->failure(), "") << "the stand-in hub did not start";
    coturn_ = std::make_unique<vn::test::Coturn>();
    ASSERT_TRUE(coturn_->Start(vn::test::NatLab::kPublic, 3478, lab_->Ns("pub")));
    stun_ = coturn_->Endpoint();
    hub_settings_ = std::string("server_host=") + vn::test::NatLab::kPublic;
    viewer_ns_ = lab_->Ns("lanA");
    host_ns_ = lab_->Ns("lanB");
  }

  // Asks the node until the reply reads want (at most ms); the last reply.
  static std::string WaitReply(HostProcess& node, const std::string& command, const std::string& want, int ms) {
    std::string reply;
    for (int waited = 0; waited <= ms; waited += 250) {
      if ((reply = node.Command(command)) == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return reply;
  }
};

TEST_F(HubThroughNats, HolePunchedQuicChannelCarriesTheSessionBothWays) {
  StartNodes(kUnreachable, " force_udp=1");
  Connect();
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 2; }, 60000)) << ::testing::PrintToString(hub_->Received());
  EXPECT_EQ(hub_->Events("channel")[0]["kind"].asString(), "udp");
  // Each end learnt its NAT's public address from coturn, not its private one.
  std::set<std::string> learnt;
  for (const auto& t : hub_->Received("chan_udp_start"))
    for (const char* nat : {"198.18.1.1", "198.18.2.1"})
      if (t.find(R"("_e":"ok")") != std::string::npos && t.find(std::string(R"("addr":{")") + nat + ":") != std::string::npos)
        learnt.insert(nat);
  EXPECT_EQ(learnt, (std::set<std::string>{"198.18.1.1", "198.18.2.1"})) << ::testing::PrintToString(hub_->Received());

  // Frames from the host, a key from the viewer: both directions of the one channel.
  ExpectRemoteControl();
  EXPECT_EQ(WaitReply(*viewer_, "session", "session natt-quic", 10000), "session natt-quic");
  EXPECT_EQ(WaitReply(*host_, "session", "session natt-quic", 10000), "session natt-quic");
  for (auto* node : {viewer_.get(), host_.get()}) {
    const auto bytes = Bytes(node->Command("bytes"));
    ASSERT_TRUE(bytes.count("natt-quic")) << node->Command("bytes");
    EXPECT_GT(bytes.at("natt-quic").first, 0u) << node->Command("bytes");   // received
    EXPECT_GT(bytes.at("natt-quic").second, 0u) << node->Command("bytes");  // sent
  }
  ExpectClosingTheWindowEndsTheHostSide();
}

// A group of a hole-punched QUIC channel and a relay tunnel: when every UDP path of the
// viewer's network dies silently, both ends notice within the QUIC idle time-out, the
// session carries on over the tunnel, and input and frames keep arriving.
TEST_F(HubThroughNats, WhenTheQuicPathDiesTheSessionMovesToTheTunnel) {
  // Unforced, the viewer asks for a tunnel, then, the group granted, for a UDP channel.
  StartNodes(kUnreachable);
  Connect();
  ASSERT_TRUE(hub_->WaitFor([&] { return UseReplies() >= 4; }, 90000)) << ::testing::PrintToString(hub_->Received());
  EXPECT_EQ(WaitReply(*viewer_, "session", "session natt-quic tunnel", 20000), "session natt-quic tunnel");
  EXPECT_EQ(WaitReply(*host_, "session", "session natt-quic tunnel", 20000), "session natt-quic tunnel");
  ExpectRemoteControl();

  ASSERT_TRUE(lab_->SetUdp("A", false));
  // Nothing is heard on the QUIC path any more: the idle time-out, plus slack for a loaded
  // machine.
  constexpr int kNoticeMs = tarvik::Net::kQuicIdleTimeoutMs + 15000;
  EXPECT_EQ(WaitReply(*viewer_, "session", "session tunnel", kNoticeMs), "session tunnel");
  EXPECT_EQ(WaitReply(*host_, "session", "session tunnel", kNoticeMs), "session tunnel");
  ExpectKeyArrives(false);
  EXPECT_GT(FramesWhileAnimating(), 0u);
  const auto bytes = Bytes(viewer_->Command("bytes"));
  ASSERT_TRUE(bytes.count("tunnel")) << viewer_->Command("bytes");
  EXPECT_GT(bytes.at("tunnel").second, 0u) << viewer_->Command("bytes");  // the key went this way
  ExpectClosingTheWindowEndsTheHostSide();
}

}  // namespace
