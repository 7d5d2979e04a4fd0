// The road through a home gateway that maps ports: the operator program in a private network
// whose NAT runs miniupnpd (UPnP IGD and NAT-PMP, or NAT-PMP alone), the local service and
// the customer stand-in on the public side (tests/support/NatLab.h, "igd"). Logged in, the
// program maps its peer-to-peer port on the gateway and publishes the mapped endpoint in its
// "node_info"; the hub has the customer dial that endpoint, the only way into the private
// network, and the session runs over it. At quit the mapping is given back, and the daemon's
// forwarding rules no longer hold it; the saved mappings name it for the next start.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <regex>
#include <string>

#include "tests/e2e/LocalRoad.h"
#include "tests/support/NatLab.h"

namespace {

using namespace vn::e2e::road;
using vn::test::NatLab;

struct GatewayKind {
  const char* name;
  bool upnp;  // the daemon answers UPnP IGD too (else NAT-PMP only)
};

class LocalRoadPortMapping : public LocalRoad, public ::testing::WithParamInterface<GatewayKind> {
 protected:
  void SetUp() override {
    if (const std::string why = NatLab::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!Shell("command -v miniupnpd >/dev/null")) GTEST_SKIP() << "needs miniupnpd";
    NatLab::Options options;
    options.igd = true;
    lab_ = std::make_unique<NatLab>(options);
    ASSERT_EQ(lab_->failure(), "");
    operatorNetns_ = lab_->Ns("lanA");
    ASSERT_NO_FATAL_FAILURE(StartDaemon());
    LocalRoad::SetUp();
  }
  void TearDown() override {
    LocalRoad::TearDown();
    daemon_.reset();
    lab_.reset();
  }
  // Everything on the public side: the customer dials in from there.
  std::string ServiceOptions() const override {
    return LocalRoad::ServiceOptions() + " --host " + NatLab::kPublic + " --netns " + lab_->Ns("pub") +
           " --customer-netns " + lab_->Ns("pub") + " --dial-back";
  }

  void StartDaemon() {
    const fs::path folder = dir_.path() / "igd";
    fs::create_directories(folder);
    std::ofstream(folder / "miniupnpd.conf") << "ext_ifname=wan\n"
                                             << "ext_ip=" << NatLab::kIgdExternal << "\n"
                                             << "listening_ip=lan\n"
                                             << "http_port=5555\n"
                                             << "enable_natpmp=yes\n"
                                             << "enable_upnp=" << (GetParam().upnp ? "yes" : "no") << "\n"
                                             << "secure_mode=no\n"
                                             << "system_uptime=yes\n"
                                             << "lease_file=" << (folder / "leases").string() << "\n"
                                             << "uuid=6c7a4a3e-1b1e-4b8a-9d3e-2f6e9b0c1a02\n"
                                             << "allow 1024-65535 10.77.1.0/24 1024-65535\n"
                                             << "deny 0-65535 0.0.0.0/0 0-65535\n";
    daemonLog_ = folder / "miniupnpd.log";
    daemon_ = std::make_unique<Child>(
        // A pid file of its own: the daemon refuses to start while the default one names a
        // daemon of another test run on the machine.
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", lab_->Ns("natA"), "miniupnpd", "-d", "-f",
                                 (folder / "miniupnpd.conf").string(), "-P", (folder / "miniupnpd.pid").string()},
        std::map<std::string, std::string>{}, daemonLog_);
    ASSERT_TRUE(daemon_->Running());
    const std::string ns = "ip netns exec " + lab_->Ns("natA") + " ";
    ASSERT_TRUE(WaitFor(
        [&] {
          return Shell(ns + "ss -Hlun 'sport = :5351' | grep -q 5351") &&
                 (!GetParam().upnp || Shell(ns + "ss -Hltn 'sport = :5555' | grep -q 5555"));
        },
        20000))
        << ReadText(daemonLog_);
  }
  // The daemon's forwarding rules on natA.
  std::string Forwards() {
    const fs::path out = dir_.path() / "igd" / "rules";
    Shell("ip netns exec " + lab_->Ns("natA") + " nft list chain inet filter prerouting_miniupnpd > " +
          Quote(out.string()) + " 2>&1");
    return ReadText(out);
  }

  std::unique_ptr<NatLab> lab_;
  std::unique_ptr<Child> daemon_;
  fs::path daemonLog_;
};

TEST_P(LocalRoadPortMapping, PeerDialsThePublishedMappingAndItIsReleasedAtQuit) {
  ASSERT_TRUE(LogHas(R"("nid":"2050"})")) << "the customer stand-in never logged in\n" << ServiceLog();
  ASSERT_NO_FATAL_FAILURE(ReadCustomerScreen());
  PrepareOperator();
  auto app = StartOperator(Link());
  ASSERT_TRUE(app->Running());

  // The program's "node_info" carries its port mapped on the gateway's external address.
  const std::regex mapped(R"re(hub node_info \{"nid":"1001"[^\n]*"11\.22\.33\.1:(\d+)":\{\})re");
  std::smatch found;
  std::string log;
  ASSERT_TRUE(WaitFor(
      [&] {
        log = ServiceLog();
        return std::regex_search(log, found, mapped);
      },
      90000))
      << log << "\n---- miniupnpd\n" << ReadText(daemonLog_) << "\n---- operator\n" << OperatorLog().substr(0, 20000);
  const std::string port = found[1];
  const std::string endpoint = std::string(NatLab::kIgdExternal) + ":" + port;
  EXPECT_NE(Forwards().find("dport " + port), std::string::npos) << Forwards();

  // The hub has the customer dial that endpoint; the session runs over that channel.
  EXPECT_TRUE(LogHas(R"("kind":"back","nid":"2050","addr":[")" + endpoint + R"("])")) << ServiceLog();
  EXPECT_TRUE(LogHas(R"("kind":"back","ok":true)")) << ServiceLog();
  vn::e2e::XScreen screen;
  ASSERT_TRUE(screen.Open(operatorDisplay_));
  std::array<Area, 4> seen;
  ASSERT_TRUE(WaitForPicture(screen, seen, std::string("road-connected-PortMapped-") + GetParam().name));

  ExpectOrderlyQuit(screen, *app);
  EXPECT_EQ(Forwards().find("dport " + port), std::string::npos) << Forwards();
  // The saved mappings name the released one: the next start asks for the same port.
  const fs::path config = ReadEnv(run_ / "operator.env")["VN_CONFIG_HOME"];
  std::string settings = ReadText(config / "com.veltrane.operator.json");
  if (fs::exists(config / "system" / "com.veltrane.operator.json"))
    settings += ReadText(config / "system" / "com.veltrane.operator.json");
  EXPECT_NE(settings.find(R"(\"ext_port\":)" + port), std::string::npos) << settings;
}

INSTANTIATE_TEST_SUITE_P(Gateways, LocalRoadPortMapping,
                         ::testing::Values(GatewayKind{"Upnp", true}, GatewayKind{"NatPmp", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
