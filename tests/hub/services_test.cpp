// The hub module's system services: the port mapper behind them maps through the real
// engine on a scripted gateway (in a network namespace of its own, root), keeps a leased
// mapping when its client goes and deletes it when the mappings are released at quit; the
// hardware-change notifier calls the USB client with the devices its platform layer reports.
#include "hubmodule/hub/Services.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "hubmodule/shared/common/Net/GatewayEngine.h"
#include "hubmodule/shared/common/USB/USB.h"
#include "tests/support/LogCapture.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/Wait.h"
#include "tests/support/FakeIgd.h"
#include "tests/support/FakeUsbDevice.h"
#include "tests/support/Netns.h"

namespace {

using kelmark::vn2::hubmodule::MappedEndpoint;
using kelmark::vn2::hubmodule::NetInterface;
using kelmark::vn2::hubmodule::Services;
using vn::test::Eventually;

// The scripted gateway and this computer, on one link.
constexpr const char* kGateway = "10.0.1.1";
constexpr const char* kLocal = "10.0.1.2";

uint32_t V4(const char* text) {
  uint32_t a = 0;
  tarvik::Net::NATT::ParseDotted(text, a);
  return a;
}

TEST(SystemServices, MapsThroughTheGatewayAndReleasesAtQuit) {
  const std::string skip = vn::test::RunOnGatewayLan(kGateway, kLocal, [] {
    vn::test::LogCapture log;
    vn::test::FakeIgd igd(kGateway);
    ASSERT_TRUE(igd.Start());
    auto services = Services::CreateSystem();

    std::mutex m;
    std::set<MappedEndpoint> endpoints;
    std::string saved;
    const int id = services->AddPortMapperClient(
        47100, "", [&](const std::set<MappedEndpoint>& e, const std::string& text) {
          std::lock_guard<std::mutex> lock(m);
          endpoints = e;
          saved = text;
        });
    ASSERT_NE(id, 0);
    NetInterface lan;
    lan.AddAddress(tarvik::Net::Info::Address::FromV4(V4(kLocal)));
    lan.primary_ipv4 = V4(kLocal);
    lan.router_ipv4 = V4(kGateway);
    services->OnNetworkInterfacesUpdated({lan});
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return !endpoints.empty();
    })) << igd.Requests("AddPortMapping").size();
    {
      std::lock_guard<std::mutex> lock(m);
      EXPECT_EQ(endpoints, (std::set<MappedEndpoint>{{V4("198.51.100.20"), 47100}}));
      EXPECT_NE(saved.find("\"ext_port\":47100"), std::string::npos) << saved;
    }
    ASSERT_EQ(igd.Entries().count(47100), 1u);

    // A client that goes (a logout) leaves its leased mapping for the next login.
    services->RemovePortMapperClient(id);
    ASSERT_TRUE(Eventually([&] { return log.Contains("#upnp Looking for work tasks"); }));
    EXPECT_TRUE(igd.Requests("DeletePortMapping").empty());
    EXPECT_EQ(igd.Entries().count(47100), 1u);

    // Quit gives it back, and waits for that.
    services->ReleaseMappings(10000);
    ASSERT_EQ(igd.Requests("DeletePortMapping").size(), 1u);
    EXPECT_EQ(igd.Requests("DeletePortMapping")[0].args.at("NewExternalPort"), "47100");
    EXPECT_EQ(igd.Entries().count(47100), 0u);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The mapper's worker belongs to the services object: with a client still mapped (the
// worker sleeping until the lease's refresh), the object's end stops and joins it, so no
// mapper thread is left to run (and log) while the process exits.
TEST(SystemServices, MapperThreadEndsWithTheObject) {
  const std::string skip = vn::test::RunOnGatewayLan(kGateway, kLocal, [] {
    vn::test::FakeIgd igd(kGateway);
    ASSERT_TRUE(igd.Start());
    auto services = Services::CreateSystem();
    std::atomic<bool> mapped{false};
    services->AddPortMapperClient(47101, "", [&](const std::set<MappedEndpoint>& e, const std::string&) {
      if (!e.empty()) mapped = true;
    });
    NetInterface lan;
    lan.AddAddress(tarvik::Net::Info::Address::FromV4(V4(kLocal)));
    lan.primary_ipv4 = V4(kLocal);
    lan.router_ipv4 = V4(kGateway);
    services->OnNetworkInterfacesUpdated({lan});
    ASSERT_TRUE(Eventually([&] { return mapped.load(); }));
    ASSERT_EQ(vn::test::ThreadsNamed("natt:mapper"), 1);
    services.reset();
    EXPECT_EQ(vn::test::ThreadsNamed("natt:mapper"), 0);
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(SystemServices, UsbClientGetsTheDevicesOfThePlatformLayer) {
  auto& notifier = tarvik::USB::Notifications::Get();
  std::atomic<int> starts{0};
  notifier.AddPlatformStarter([&starts](tarvik::USB::Notifications& n) {
    ++starts;
    auto device = vn::test::FakeUsbDevice::Make("1230000", 0x1d6b, 0x0104, "A1");
    n.DeviceAppeared(device);
  });
  auto services = Services::CreateSystem();
  std::mutex m;
  std::vector<std::string> ids;
  services->AddUsbClient([&](const kelmark::vn2::hubmodule::DeviceMap& devices) {
    std::lock_guard<std::mutex> lock(m);
    for (const auto& [id, device] : devices) ids.push_back(id);
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(m);
    return !ids.empty();
  }));
  EXPECT_EQ(starts.load(), 1);
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].rfind("USB/VID_1d6b&PID_0104", 0), 0u) << ids[0];
}

}  // namespace
