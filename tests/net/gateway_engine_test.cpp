// The UPnP IGD and NAT-PMP engines against scripted gateways, in a network namespace of
// their own (a veth link carries the SSDP multicast; lo cannot).
#include "hubmodule/shared/common/Net/GatewayEngine.h"
#include "hubmodule/shared/common/Net/NATT.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "tests/support/LogCapture.h"
#include "tests/support/FakeGateway.h"
#include "tests/support/Wait.h"
#include "tests/support/FakeIgd.h"
#include "tests/support/Netns.h"

namespace {

using namespace tarvik::Net::NATT;
using vn::test::FakeIgd;
using vn::test::FakeNatPmp;
using vn::test::Sh;

constexpr const char* kGateway = "10.0.0.1";
constexpr const char* kLocal = "10.0.0.2";

uint32_t Ip(const char* text) {
  uint32_t a = 0;
  ParseDotted(text, a);
  return a;
}

void InLan(const std::function<void()>& body) {
  const std::string skip = vn::test::RunOnGatewayLan(kGateway, kLocal, body);
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(ExternalAddress, UsableForPeers) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},     {"127.0.0.1", false}, {"127.255.0.9", false}, {"169.254.10.1", false},
      {"224.0.0.1", false},   {"239.255.255.250", false}, {"255.255.255.255", false},
      {"10.1.2.3", true},     {"192.168.1.1", true},  {"100.64.0.1", true},   {"198.51.100.7", true}};
  for (auto [text, usable] : cases) EXPECT_EQ(IsUsableExternalAddress(Ip(text)), usable) << text;
  uint32_t a = 0;
  EXPECT_FALSE(ParseDotted("1.2.3", a));
  EXPECT_FALSE(ParseDotted("1.2.3.4 ", a));
  EXPECT_EQ(ToDotted(Ip("192.0.2.55")), "192.0.2.55");
}

struct UpdateCase {
  const char* name;
  std::deque<int> codes;  // answers to AddPortMapping, then success
  int lease;
  bool ok;
  std::vector<const char*> leases;  // NewLeaseDuration of each request
  bool permanent;                    // expiry 0
  int randomFrom;                    // requests from this index on ask a random port; -1 none
};

TEST(UpnpEngine, AgainstScriptedGateway) {
  InLan([] {
    vn::test::LogCapture log;
    FakeIgd igd(kGateway);
    ASSERT_TRUE(igd.Start());
    igd.SetExternalAddress("10.200.0.1");  // private: a gateway behind another NAT
    auto clock = std::make_shared<vn::test::FakeClock>();
    auto engine = GatewayEngine_upnp::Create(Ip(kGateway), Ip(kLocal), nullptr, clock);
    ASSERT_NE(engine, nullptr) << log.All();
    EXPECT_STREQ(engine->Name(), "upnp");
    EXPECT_EQ(engine->external_ip, Ip("10.200.0.1"));
    EXPECT_EQ(engine->local_ip_text, kLocal);
    EXPECT_EQ(engine->gateway_ip_text, kGateway);
    // The library calls an IGD with a private external address "not connected"; it is used all the same.
    EXPECT_TRUE(log.Contains("#upnp Found a (not connected?) IGD : http://10.0.0.1:")) << log.All();

    const UpdateCase cases[] = {
        {"leased", {}, 3600, true, {"3600"}, false, -1},
        {"permanent", {}, 0, true, {"0"}, true, -1},
        {"negative lease", {}, -7, true, {"3600"}, false, -1},
        {"only permanent leases", {725}, 3600, true, {"3600", "0"}, true, -1},
        {"725 on the fourth request", {718, 718, 718, 725}, 3600, false, {"3600", "3600", "3600", "3600"}, false, 1},
        {"conflicts, then mapped", {718, 718, 718}, 3600, true, {"3600", "3600", "3600", "3600"}, false, 1},
        {"action failed once", {501}, 3600, true, {"3600", "3600"}, false, 1},
        {"other error", {402, 402, 402, 402}, 3600, false, {"3600", "3600", "3600", "3600"}, false, -1},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const size_t before = igd.Requests("AddPortMapping").size();
      igd.ScriptAddPortMapping(c.codes);
      uint16_t external = 0;
      time_t expiry = 12345;
      EXPECT_EQ(engine->UpdateMapping("vn2-hubmodule at 10.0.0.2:5000", 5000, external, c.lease, expiry), c.ok);
      const auto all = igd.Requests("AddPortMapping");
      ASSERT_EQ(all.size() - before, c.leases.size());
      for (size_t i = 0; i < c.leases.size(); ++i) {
        const auto& r = all[before + i];
        EXPECT_EQ(r.args.at("NewLeaseDuration"), c.leases[i]) << i;
        EXPECT_EQ(r.args.at("NewInternalClient"), kLocal);
        EXPECT_EQ(r.args.at("NewInternalPort"), "5000");
        EXPECT_EQ(r.args.at("NewProtocol"), "TCP");
        EXPECT_EQ(r.args.at("NewPortMappingDescription"), "vn2-hubmodule at 10.0.0.2:5000");
        const int port = std::stoi(r.args.at("NewExternalPort"));
        if (c.randomFrom >= 0 && static_cast<int>(i) >= c.randomFrom) {
          EXPECT_GE(port, 10000);
          EXPECT_LE(port, 49999);
        } else {
          EXPECT_EQ(port, 5000);
        }
      }
      // The caller's port is the one asked last, mapped or not.
      EXPECT_EQ(external, std::stoi(all.back().args.at("NewExternalPort")));
      if (c.ok) {
        EXPECT_EQ(expiry, c.permanent ? 0 : clock->Now() + (c.lease < 0 ? 3600 : c.lease));
      }
    }
    EXPECT_TRUE(log.Contains("#upnp try to resend request without lease time"));
    EXPECT_TRUE(log.Contains("#upnp failed with code 725 (OnlyPermanentLeasesSupported) after 5 retries"));

    // Health check: a changed or missing external address fails it although the gateway answers.
    EXPECT_TRUE(engine->CheckStatus());
    igd.SetExternalAddress("10.200.0.2");
    EXPECT_FALSE(engine->CheckStatus());
    igd.SetExternalAddress("");
    EXPECT_FALSE(engine->CheckStatus());
    igd.SetExternalAddress("10.200.0.1");

    // Deleting a permanent mapping only while it still leads to us.
    igd.SetEntry(41000, {kLocal, 5000, "0"});
    igd.SetEntry(41001, {"10.0.0.9", 5000, "0"});
    igd.SetEntry(41002, {kLocal, 5001, "0"});
    EXPECT_TRUE(engine->RemoveMapping(5000, 41000));
    EXPECT_FALSE(engine->RemoveMapping(5000, 41001));
    EXPECT_FALSE(engine->RemoveMapping(5000, 41002));
    EXPECT_FALSE(engine->RemoveMapping(5000, 41003));
    EXPECT_EQ(igd.Requests("DeletePortMapping").size(), 1u);
    EXPECT_EQ(igd.Entries().count(41000), 0u);
    EXPECT_EQ(igd.Entries().count(41001), 1u);

    // A table without end is listed up to the bound.
    igd.SetEndlessList(true);
    engine->ListMappings();
    EXPECT_EQ(igd.Requests("GetGenericPortMappingEntry").size(), static_cast<size_t>(kMaxListedMappings));

    // A closed engine is not used again.
    engine->Close();
    EXPECT_FALSE(engine->CheckStatus());
    uint16_t external = 0;
    time_t expiry = 0;
    const size_t before = igd.Requests("AddPortMapping").size();
    EXPECT_FALSE(engine->UpdateMapping("d", 5000, external, 60, expiry));
    EXPECT_EQ(igd.Requests("AddPortMapping").size(), before);
  });
}

// The whole road of a gateway that only takes permanent leases: the service maps through
// the real engine, and deletes the mapping when its client goes.
TEST(UpnpEngine, PermanentMappingIsDeletedWhenItsClientGoes) {
  InLan([] {
    vn::test::LogCapture log;
    FakeIgd igd(kGateway);
    ASSERT_TRUE(igd.Start());
    igd.ScriptAddPortMapping({725});
    vn::test::FakeGatewayNet fakes;
    Environment env = fakes.Env();
    auto clock = fakes.Clock();
    env.createUpnp = [clock](uint32_t gw, uint32_t local, std::shared_ptr<StopSignal> stop) {
      return GatewayEngine_upnp::Create(gw, local, std::move(stop), clock);
    };
    vn::test::MappingCalls calls;
    auto service = Service::Create(env);
    const int id = service->AddPortMapperClient(5000, "", calls.Callback());
    tarvik::Net::Info::Interface lan;
    lan.AddAddress(tarvik::Net::Info::Address::FromV4(Ip(kLocal)));
    lan.router_ipv4 = Ip(kGateway);
    service->OnNetworkInterfacesUpdated({lan});
    ASSERT_TRUE(vn::test::Eventually([&] { return calls.Size() == 1; })) << log.All();
    EXPECT_NE(calls.Last().second.find("\"expire_at\":0,"), std::string::npos) << calls.Last().second;
    ASSERT_EQ(igd.Entries().count(5000), 1u);

    service->RemovePortMapperClient(id);
    ASSERT_TRUE(vn::test::Eventually([&] { return !igd.Requests("DeletePortMapping").empty(); })) << log.All();
    EXPECT_EQ(igd.Requests("DeletePortMapping")[0].args.at("NewExternalPort"), "5000");
    EXPECT_EQ(igd.Entries().count(5000), 0u);
  });
}

TEST(UpnpEngine, EmptyTableListsOnlyTheHeaderAndTheEnd) {
  InLan([] {
    vn::test::LogCapture log;
    FakeIgd igd(kGateway);
    ASSERT_TRUE(igd.Start());
    auto engine = GatewayEngine_upnp::Create(Ip(kGateway), Ip(kLocal), nullptr);
    ASSERT_NE(engine, nullptr) << log.All();
    engine->ListMappings();
    EXPECT_EQ(igd.Requests("GetGenericPortMappingEntry").size(), 1u);
    EXPECT_TRUE(log.Contains("#upnp GetGenericPortMappingEntry() returned 713"));
  });
}

TEST(UpnpEngine, RefusesUnusableExternalAddresses) {
  InLan([] {
    FakeIgd igd(kGateway);
    ASSERT_TRUE(igd.Start());
    for (const char* bad : {"0.0.0.0", "127.0.0.1", "169.254.1.1", "224.0.0.9", "255.255.255.255", "not-an-address"}) {
      SCOPED_TRACE(bad);
      vn::test::LogCapture log;
      igd.SetExternalAddress(bad);
      EXPECT_EQ(GatewayEngine_upnp::Create(Ip(kGateway), Ip(kLocal), nullptr), nullptr);
      EXPECT_TRUE(log.Contains(std::string("#upnp invalid external IP address = `") + bad + "`")) << log.All();
    }
    vn::test::LogCapture log;
    igd.SetExternalAddress("");
    EXPECT_EQ(GatewayEngine_upnp::Create(Ip(kGateway), Ip(kLocal), nullptr), nullptr);
    EXPECT_TRUE(log.Contains("#upnp GetExternalIPAddress failed. (errorcode=501)"));
  });
}

TEST(UpnpEngine, NoDeviceOnTheLink) {
  InLan([] {
    vn::test::LogCapture log;
    EXPECT_EQ(GatewayEngine_upnp::Create(Ip(kGateway), Ip(kLocal), nullptr), nullptr);
    EXPECT_TRUE(log.Contains("#upnp No IGD UPnP Device found on the network"));
  });
}

TEST(NatPmpEngine, AgainstScriptedGateway) {
  InLan([] {
    vn::test::LogCapture log;
    FakeNatPmp gw(kGateway);
    ASSERT_TRUE(gw.Start());
    gw.SetPublicAddress("198.51.100.30");
    auto clock = std::make_shared<vn::test::FakeClock>();
    auto engine = GatewayEngine_natpmp::Create(Ip(kGateway), Ip(kLocal), nullptr, clock);
    ASSERT_NE(engine, nullptr) << log.All();
    EXPECT_STREQ(engine->Name(), "natpmp");
    EXPECT_EQ(engine->external_ip, Ip("198.51.100.30"));
    EXPECT_TRUE(engine->CheckStatus());

    uint16_t external = 0;
    time_t expiry = 0;
    // Lease 0 asks for an hour.
    ASSERT_TRUE(engine->UpdateMapping("ignored", 5000, external, 0, expiry));
    EXPECT_EQ(gw.LastAskedLifetime(), 3600u);
    EXPECT_EQ(external, 5000);
    EXPECT_EQ(expiry, clock->Now() + 3600);
    // A shorter lifetime granted is the one that counts.
    gw.SetMaxLifetime(600);
    ASSERT_TRUE(engine->UpdateMapping("ignored", 5000, external, 3600, expiry));
    EXPECT_EQ(expiry, clock->Now() + 600);
    // No lifetime granted: nothing is mapped.
    gw.SetMaxLifetime(0);
    external = 7000;
    EXPECT_FALSE(engine->UpdateMapping("ignored", 5000, external, 3600, expiry));
    EXPECT_TRUE(log.Contains("#upnp router granted no lifetime to the mapping of port 5000"));
    gw.SetMaxLifetime(0xFFFFFFFFu);
    // Another private port in the answer: failure, the caller's port untouched.
    gw.SetPrivatePort(5999);
    external = 7000;
    EXPECT_FALSE(engine->UpdateMapping("ignored", 5000, external, 3600, expiry));
    EXPECT_EQ(external, 7000);
    EXPECT_TRUE(log.Contains("#upnp router added mapping to port we were not asking for: 5999 (asked 5000)"));
    gw.SetPrivatePort(-1);
    // An error answer.
    gw.SetResultCode(3);
    EXPECT_FALSE(engine->UpdateMapping("ignored", 5000, external, 3600, expiry));
    EXPECT_TRUE(log.Contains("#upnp GetNATPMPResponse() failed: -52")) << log.All();
    EXPECT_FALSE(engine->CheckStatus());
    gw.SetResultCode(0);
    // A changed public address fails the health check.
    EXPECT_TRUE(engine->CheckStatus());
    gw.SetPublicAddress("198.51.100.31");
    EXPECT_FALSE(engine->CheckStatus());

    engine->Close();
    const int before = gw.Requests();
    EXPECT_FALSE(engine->CheckStatus());
    EXPECT_EQ(gw.Requests(), before);
  });
}

TEST(NatPmpEngine, ProbeRefusesErrorsAndUnusableAddresses) {
  InLan([] {
    FakeNatPmp gw(kGateway);
    ASSERT_TRUE(gw.Start());
    gw.SetPublicAddress("127.0.0.1");
    {
      vn::test::LogCapture log;
      EXPECT_EQ(GatewayEngine_natpmp::Create(Ip(kGateway), Ip(kLocal), nullptr), nullptr);
      EXPECT_TRUE(log.Contains("#upnp invalid external IP address = `127.0.0.1`"));
    }
    gw.SetPublicAddress("198.51.100.30");
    gw.SetResultCode(2);
    {
      vn::test::LogCapture log;
      EXPECT_EQ(GatewayEngine_natpmp::Create(Ip(kGateway), Ip(kLocal), nullptr), nullptr);
      EXPECT_TRUE(log.Contains("#upnp Gateway '10.0.0.1' failed on NAT-PMP public address request with: -51"));
    }
  });
}

// The port mapper's end while it searches a gateway that never answers (the device search
// blocks for 8 s without a device, a NAT-PMP request waits through the library's interval):
// the search gives up at once and the end does not wait for the gateway. On loopback, so it
// runs without a namespace of its own; the figure goes to the test's output.
TEST(GatewayProbe, EndingTheServiceDoesNotWaitForASilentGateway) {
  // A loopback address of this process's own, so that runs side by side do not meet.
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::string silent = "127.93." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string((pid & 0xFF) | 1);
  const char* kSilent = silent.c_str();
  struct Case {
    const char* name;
    int flags;            // "upnp_flags"
    const char* started;  // the log line that shows the probe under way
  };
  const Case cases[] = {{"UPnP device search", 1, "#upnp try to find UPnP device"},
                        {"NAT-PMP request", 2, "#upnp Probing NAT-PMP of"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNatPmp gw(kSilent);
    ASSERT_TRUE(gw.Start());
    gw.SetSilent(true);
    vn::test::LogCapture log;
    vn::test::FakeGatewayNet fakes;
    fakes.SetInt("upnp_flags", c.flags);
    Environment env = fakes.Env();
    const Environment system = Environment::System();
    env.createUpnp = system.createUpnp;
    env.createNatPmp = system.createNatPmp;
    vn::test::MappingCalls calls;
    auto service = Service::Create(env);
    service->AddPortMapperClient(5000, "", calls.Callback());
    tarvik::Net::Info::Interface lo;
    lo.AddAddress(tarvik::Net::Info::Address::FromV4(Ip("127.0.0.1")));
    lo.router_ipv4 = Ip(kSilent);
    service->OnNetworkInterfacesUpdated({lo});
    ASSERT_TRUE(vn::test::Eventually([&] { return log.Contains(c.started); })) << log.All();
    if (c.flags == 2) {
      ASSERT_TRUE(vn::test::Eventually([&] { return gw.Requests() >= 1; }));
    }

    const auto start = std::chrono::steady_clock::now();
    service.reset();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: the service ended %lld ms into the probe's wait\n", c.name, static_cast<long long>(ms));
    // Generous for a loaded machine; a search waited for would take seconds more.
    EXPECT_LT(ms, 4000) << log.All();
    EXPECT_EQ(calls.Size(), 0u);
  }
}

// Quit while a second gateway is searched for and the first one holds a mapping: the
// release ends the search and gives the mapping back within its bound instead of waiting
// for the search (8 s). The figure goes to the test's output.
TEST(GatewayProbe, ReleaseAtQuitDoesNotWaitForASearchUnderWay) {
  const unsigned pid = static_cast<unsigned>(::getpid());
  const std::string silent = "127.94." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string((pid & 0xFF) | 1);
  vn::test::LogCapture log;
  vn::test::FakeGatewayNet fakes;
  fakes.SetInt("upnp_flags", 1);
  auto mapped = fakes.MakeEngine("upnp", "198.51.100.7");
  fakes.OfferUpnp(mapped);
  Environment env = fakes.Env();
  // The first gateway answers through the fake engine; the second is searched for for real.
  env.createUpnp = [fake = env.createUpnp, real = Environment::System().createUpnp, first = Ip("10.0.0.1")](
                       uint32_t gw, uint32_t local, std::shared_ptr<StopSignal> stop) {
    return gw == first ? fake(gw, local, std::move(stop)) : real(gw, local, std::move(stop));
  };
  vn::test::MappingCalls calls;
  auto service = Service::Create(env);
  service->AddPortMapperClient(5000, "", calls.Callback());
  tarvik::Net::Info::Interface first, second;  // interfaces differ by their MAC
  first.mac = "02-00-00-00-00-01";
  second.mac = "02-00-00-00-00-02";
  first.AddAddress(tarvik::Net::Info::Address::FromV4(Ip("127.0.0.1")));
  second.AddAddress(tarvik::Net::Info::Address::FromV4(Ip("127.0.0.1")));
  first.router_ipv4 = Ip("10.0.0.1");
  second.router_ipv4 = Ip(silent.c_str());
  service->OnNetworkInterfacesUpdated({first, second});
  ASSERT_TRUE(vn::test::Eventually([&] {
    return log.Contains("#upnp External port mapped") && log.Contains("try to find UPnP device for gateway " + silent);
  })) << log.All();

  const auto start = std::chrono::steady_clock::now();
  const bool released = service->ReleaseMappings(3000);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  std::printf("the release ended %lld ms into the second gateway's search\n", static_cast<long long>(ms));
  EXPECT_TRUE(released) << log.All();
  EXPECT_EQ(mapped->Removals().size(), 1u);
  service.reset();
}

}  // namespace
