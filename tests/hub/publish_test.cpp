// Node information against the stand-in relay hub, byte for byte: the full form after the
// login, the differences driven by the fake interface monitor, port mapper and NAT probe,
// reachability differences, what a lost connection resets, and the host's monitor list
// after USB and display notices.
#include <net/if.h>

#include "hubmodule/hub/Nodes.h"
#include "rdc/host/RDCServer.h"
#include "rdc/protocol/Messages.h"
#include "tests/hub/HubSession.h"
#include "tests/support/Netns.h"
#include "tests/support/HostHarness.h"

using namespace kelmark::vn2::hubmodule;
using namespace vn::test;
using namespace vn::test::hubfake;

namespace {

std::string Func() { return tarvik::Platform::IsRoot() ? R"(["root","linux"])" : R"(["linux"])"; }

std::string Diff(const std::string& tid, const std::string& node) {
  return R"({"_":"node_info","_t":")" + tid + R"(","info":{"diff":true,"node":)" + node + "}}";
}

const NetInterface kLoopback = Interface("00-00-00-00-00-01", {Addr("127.0.0.1"), Addr("::1")});

NatState Traversable(const char* external = nullptr) {
  NatState s;
  s.traversable = true;
  s.external = external ? V4(external) : 0;
  return s;
}

class PublishTest : public HubSession {
 protected:
  // Delivers a notice and checks the differences it produces, in order.
  void Expect(const std::function<void()>& notice, const std::vector<std::string>& nodes) {
    const size_t before = Diffs().size();
    notice();
    ASSERT_TRUE(WaitDiffs(before + nodes.size()));
    const auto diffs = Diffs();
    for (size_t i = 0; i < nodes.size(); ++i) {
      const auto& text = diffs.at(before + i);
      EXPECT_EQ(text, Diff(Tid(text), nodes[i]));
    }
  }
};

}  // namespace

TEST_F(PublishTest, FullFormThenEveryKindOfDifference) {
  Records records;
  records.port = "5000";
  START_HUB(records);
  ASSERT_TRUE(Login());
  const std::string prefix = Protocol::instance().transaction_prefix();
  const auto full = FullForms().at(0);
  EXPECT_EQ(full, R"({"_":"node_info","_t":")" + prefix +
                      R"(-2","info":{"diff":false,"node":{"addr":{},"func":)" + Func() + R"(,"udp":false}}})");
  ASSERT_TRUE(hub->WaitFor([&] { return services->InfoClients() == 1 && services->MapperClients() == 1; }));
  EXPECT_EQ(services->MapperPorts(), std::vector<uint16_t>{5000});
  EXPECT_EQ(services->SavedMappings(), std::vector<std::string>{""});

  const std::string lo = std::to_string(if_nametoindex("lo"));
  const NetInterface x = Interface("02-00-00-00-00-0a", {Addr("10.1.2.3"), Addr("fe80::1", if_nametoindex("lo")),
                                                         Addr("fe80::2", 4000000), Addr("2001:db8::5")},
                                   "192.0.2.1", "11-22-33-44-55-66");
  const std::string gate = R"({"gate":"192.0.2.1","gmac":"11-22-33-44-55-66"})";
  const std::string none = R"({"gate":"0.0.0.0","gmac":"00-00-00-00-00-00"})";

  // Loopback addresses alone publish nothing; the next notice's difference comes next.
  Expect([&] { services->Interfaces({kLoopback}); }, {});
  Expect([&] { services->Interfaces({kLoopback, x}); },
         {R"({"addr":{"10.1.2.3:5000":)" + gate + R"(,"[2001:db8::5]:5000":)" + gate +
          R"(,"[fe80::1%lo]:5000":)" + gate + R"(,"[fe80::2%4000000]:5000":)" + gate + "}}"});
  Expect([&] { services->Interfaces({kLoopback}); },
         {R"({"addr":{"10.1.2.3:5000":null,"[2001:db8::5]:5000":null,"[fe80::1%lo]:5000":null,"[fe80::2%4000000]:5000":null}})"});
  EXPECT_GE(services->MapperUpdates(), 3);

  Expect([&] { services->Mappings({{V4("203.0.113.7"), 61000}}, "saved-1"); },
         {R"({"addr":{"203.0.113.7:61000":{}}})"});
  EXPECT_EQ(tarvik::Config::GetString("mappings", "", tarvik::Platform::IsRoot()), "saved-1");
  Expect([&] { services->Mappings({}, "saved-2"); }, {R"({"addr":{"203.0.113.7:61000":null}})"});

  // The UDP capability is published when it appears, not when it moves to another address.
  services->SetNat("10.1.2.3", Traversable());
  services->SetNat("10.1.2.4", Traversable("198.51.100.2"));
  const NetInterface y = Interface("02-00-00-00-00-0b", {Addr("10.1.2.3")});
  const NetInterface y2 = Interface("02-00-00-00-00-0b", {Addr("10.1.2.4")});
  Expect([&] { services->Interfaces({kLoopback, y}); },
         {R"({"addr":{"10.1.2.3:5000":)" + none + "}}", R"({"udp":true})"});
  Expect([&] { services->Interfaces({kLoopback, y2}); },
         {R"({"addr":{"10.1.2.3:5000":null,"10.1.2.4:5000":)" + none + "}}"});

  // Allowed external mappings add the probe's external address.
  tarvik::Config::SetInt("allow_external_mappings", 1, tarvik::Platform::IsRoot());
  Expect([&] { services->Interfaces({kLoopback, y2}); }, {R"({"addr":{"198.51.100.2:5000":)" + none + "}}"});

  Expect([&] { Protocol::instance().node_info_reach("201", kReachDirect | kReachQuic, true); },
         {R"({"direct":{"201":true},"quic":{"201":true}})"});
  Expect([&] { Protocol::instance().node_info_reach("201", kReachDirect, false); }, {R"({"direct":{"201":false}})"});
  Expect([&] { Protocol::instance().node_info_reach("201", kReachQuic, true); }, {R"({"quic":{"201":true}})"});
}

TEST_F(PublishTest, QuicListenerAndNoPortShapeTheFullForm) {
  Records records;
  records.quic = true;  // no port: no interface entries and no port mapping
  START_HUB(records);
  ASSERT_TRUE(Login());
  const auto full = FullForms().at(0);
  const std::string func = tarvik::Platform::IsRoot() ? R"(["quic","root","linux"])" : R"(["quic","linux"])";
  EXPECT_EQ(full, R"({"_":"node_info","_t":")" + Tid(full) + R"(","info":{"diff":false,"node":{"addr":{},"func":)" +
                      func + R"(,"udp":false}}})");
  ASSERT_TRUE(hub->WaitFor([&] { return services->InfoClients() == 1; }));
  EXPECT_EQ(services->MapperClients(), 0u);
  // Without a port an interface's addresses are not published; its UDP capability is.
  services->SetNat("10.1.2.3", Traversable());
  Expect([&] { services->Interfaces({Interface("02-00-00-00-00-0a", {Addr("10.1.2.3")})}); }, {R"({"udp":true})"});
}

TEST_F(PublishTest, ALostConnectionForgetsWhatWasPublished) {
  Records records;
  records.port = "5000";
  START_HUB(records);
  ASSERT_TRUE(Login());
  ASSERT_TRUE(hub->WaitFor([&] { return services->InfoClients() == 1 && services->MapperClients() == 1; }));
  services->SetNat("10.1.2.3", Traversable());
  const NetInterfaces set = {Interface("02-00-00-00-00-0b", {Addr("10.1.2.3")}, "10.1.2.1", "aa-bb-cc-dd-ee-ff")};
  const std::string addr = R"({"addr":{"10.1.2.3:5000":{"gate":"10.1.2.1","gmac":"aa-bb-cc-dd-ee-ff"}}})";
  Expect([&] { services->Interfaces(set); }, {addr, R"({"udp":true})"});
  Expect([&] { services->Mappings({{V4("203.0.113.7"), 61000}}, "saved-1"); },
         {R"({"addr":{"203.0.113.7:61000":{}}})"});

  ASSERT_TRUE(Command(R"({"cmd":"drop"})"));
  ASSERT_TRUE(hub->WaitFor([&] { return FullForms().size() >= 2; }));
  const auto again = FullForms().at(1);
  EXPECT_EQ(again, R"({"_":"node_info","_t":")" + Tid(again) + R"(","info":{"diff":false,"node":{"addr":{},"func":)" +
                       Func() + R"(,"udp":false}}})");
  ASSERT_TRUE(hub->WaitFor([&] { return services->MapperPorts().size() == 2 && services->InfoClients() == 1; }));
  EXPECT_EQ(services->Removed().size(), 2u);  // both clients of the first login
  EXPECT_EQ(services->MapperClients(), 1u);
  EXPECT_EQ(services->SavedMappings().back(), "saved-1");
  // The same notices publish everything again: the sets were emptied.
  Expect([&] { services->Interfaces(set); }, {addr, R"({"udp":true})"});
  Expect([&] { services->Mappings({{V4("203.0.113.7"), 61000}}, "saved-1"); },
         {R"({"addr":{"203.0.113.7:61000":{}}})"});
}

TEST_F(PublishTest, DeviceNoticesRefreshTheHostMonitorList) {
  auto kit = std::make_shared<FakeCaptureKit>();
  kit->monitors = {MakeMonitor(11, 0, 64, 48, "left")};
  SL::Screen_Capture::SetKit(kit);
  TempDir runtime;
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  auto server = RDCServer::Create();
  server->Launch(kelmark::rdc::protocol::JPEG, 70, false, 10);
  auto viewer = std::make_shared<ScriptedViewer>();
  auto connection = server->AttachConnection({});
  server->StartConnection(connection, viewer->HostEnd(), 10);
  ASSERT_TRUE(viewer->WaitForCount<kelmark::rdc::protocol::Monitors>(1));
  struct Finally {
    std::shared_ptr<RDCServer> server;
    ~Finally() {
      server->Stop();
      SL::Screen_Capture::SetKit(nullptr);
    }
  } finally{server};

  host = [server] { return server; };
  START_HUB();
  // Not yet published: the host still gets the list.
  {
    std::lock_guard<std::mutex> g(kit->lock);
    kit->monitors.push_back(MakeMonitor(12, 64, 32, 16, "right"));
  }
  services->Devices({{"usb-1", nullptr}});
  ASSERT_TRUE(viewer->WaitForCount<kelmark::rdc::protocol::Monitors>(2));
  EXPECT_EQ(viewer->Of<kelmark::rdc::protocol::Monitors>().back().monitors.size(), 2u);

  ASSERT_TRUE(Login());
  {
    std::lock_guard<std::mutex> g(kit->lock);
    kit->monitors.erase(kit->monitors.begin());
  }
  services->Devices({});
  ASSERT_TRUE(viewer->WaitForCount<kelmark::rdc::protocol::Monitors>(3));
  const auto last = viewer->Of<kelmark::rdc::protocol::Monitors>().back();
  ASSERT_EQ(last.monitors.size(), 1u);
  EXPECT_EQ(last.monitors[0].Id, 12);
  EXPECT_TRUE(Diffs().empty());  // devices and monitors are not sent to the hub
}

// The real interface monitor in a network namespace of the test's own, with the stand-in
// on that namespace's loopback: an address added to a link is published as an
// address difference and sent as null once removed.
TEST_F(PublishTest, TheInterfaceMonitorPublishesAnAddressAddedAndRemoved) {
  // Known before the fork: a child that cannot start the stand-in could only fail.
  if (const std::string missing = RelayHub::Unavailable(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string skipped = RunInFreshNetns([this] {
    services.reset();  // the process-wide services: the real monitor and NAT probe
    // The child leaves with _exit: end the stand-in's process on every way out of here.
    struct Finally {
      std::function<void()> run;
      ~Finally() { run(); }
    } finally{[this] { Stop(); }};
    Records records;
    records.port = "5000";
    if (!Start(records)) {
      ADD_FAILURE() << "the stand-in relay hub cannot run: " << hub->failure();
      return;
    }
    // The NAT probe of the new address asks an echo service that is not there.
    SetSetting("eipd_host", "127.0.0.1");
    ASSERT_TRUE(Login());
    // A veth pair (the dummy driver is not always there) without automatic IPv6 link-local
    // addresses: the links carry only the test's address.
    ASSERT_TRUE(Sh("ip link add d0 type veth peer name d1 && ip link set d0 addrgenmode none && "
                   "ip link set d1 addrgenmode none && ip link set d0 up && ip link set d1 up"));
    ASSERT_TRUE(Sh("ip addr add 10.9.0.5/24 dev d0"));
    ASSERT_TRUE(WaitDiffs(1));
    auto diffs = Diffs();
    EXPECT_EQ(diffs.at(0), Diff(Tid(diffs.at(0)), R"({"addr":{"10.9.0.5:5000":{"gate":"0.0.0.0","gmac":"00-00-00-00-00-00"}}})"));
    ASSERT_TRUE(Sh("ip addr del 10.9.0.5/24 dev d0"));
    ASSERT_TRUE(WaitDiffs(2));
    diffs = Diffs();
    EXPECT_EQ(diffs.at(1), Diff(Tid(diffs.at(1)), R"({"addr":{"10.9.0.5:5000":null}})"));
    EXPECT_EQ(diffs.size(), 2u);
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
